#include "net/netproxy.h"

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/rootcerts.h"
#include "support/connect_proxy.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_https_server.h"

namespace vostrel::net::netproxy {
namespace {

using testing::ConnectProxy;
using testing::ScopedEnv;
using testing::TestCA;
using testing::TestHttpsServer;
using testing::TlsServerOptions;

TEST(ResolveTest, ChoosesFixedOrEnvironment) {
  struct Case {
    std::string input;
    ProxyChoice::Kind kind;
    std::string error;  // empty: none
  } cases[] = {
      {"", ProxyChoice::Kind::kEnvironment, ""},
      {"  \t", ProxyChoice::Kind::kEnvironment, ""},
      {" http://proxy.test:3128 ", ProxyChoice::Kind::kFixed, ""},
      {"HTTP://proxy.test:3128", ProxyChoice::Kind::kFixed, ""},
      {"SOCKS5://proxy.test:1080", ProxyChoice::Kind::kFixed, ""},
      {"socks5h://proxy.test", ProxyChoice::Kind::kFixed, ""},
      {"https://user:pw@proxy.test", ProxyChoice::Kind::kFixed, ""},
      {"ftp://proxy.test", ProxyChoice::Kind::kEnvironment, "unsupported proxy scheme \"ftp\""},
      {"FTP://proxy.test", ProxyChoice::Kind::kEnvironment, "unsupported proxy scheme \"FTP\""},
      {"proxy.test:3128", ProxyChoice::Kind::kEnvironment,
       "unsupported proxy scheme \"proxy.test\""},
      {"127.0.0.1:3128", ProxyChoice::Kind::kEnvironment,
       "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon"},
      {"//proxy.test:3128", ProxyChoice::Kind::kEnvironment, "proxy URL missing scheme"},
      {"http://", ProxyChoice::Kind::kEnvironment, "proxy URL missing host"},
      {"http://proxy.test:port", ProxyChoice::Kind::kEnvironment,
       "parse \"http://proxy.test:port\": invalid port \":port\" after host"},
      {"http://user:p%zz@proxy.test", ProxyChoice::Kind::kEnvironment,
       "parse \"http://***@proxy.test\": invalid URL escape \"%zz\""},
      {"http://proxy.test/\x01", ProxyChoice::Kind::kEnvironment,
       "parse \"http://proxy.test/\\x01\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Resolution r = Resolve(c.input);
    EXPECT_EQ(r.choice.GetKind(), c.kind);
    EXPECT_EQ(r.error ? r.error->Text() : "", c.error);
  }
}

TEST(ResolveTest, FixedProxyAppliesToEveryRequest) {
  Resolution r = Resolve("http://user:p%40ss@proxy.test:3128");
  ASSERT_FALSE(r.error);
  for (const char* target : {"https://127.0.0.1/x", "http://localhost/", "https://example.test/"}) {
    auto proxy = r.choice.ProxyFor(*ParseURL(target));
    ASSERT_TRUE(proxy) << target;
    EXPECT_EQ(proxy->host, "proxy.test:3128");
    EXPECT_EQ(proxy->username, "user");
    EXPECT_EQ(proxy->password, "p@ss");
  }
}

TEST(EnvironmentChoiceTest, PicksBySchemeAndHonoursExclusions) {
  ProxyChoice env =
      ProxyChoice::FromConfig({.httpProxy = "plain.test:8080",
                               .httpsProxy = "http://secure.test:8443",
                               .noProxy = " Skip.Test, .suffix.test,10.0.0.0/8, 192.0.2.1:443,"
                                          "*.star.test,host.test:9000"});
  struct Case {
    std::string target;
    std::string proxyHost;  // empty: direct
  } cases[] = {
      {"https://example.test/", "secure.test:8443"},
      {"http://example.test/", "plain.test:8080"},
      {"https://127.0.0.1:8443/", ""},
      {"https://127.9.9.9/", ""},
      {"http://[::1]:80/", ""},
      {"https://localhost/", ""},
      {"https://LOCALHOST:1/", ""},
      {"https://skip.test/", ""},
      {"https://a.skip.test/", ""},
      {"https://noskip.test/", "secure.test:8443"},
      {"https://suffix.test/", "secure.test:8443"},
      {"https://x.suffix.test/", ""},
      {"https://x.star.test/", ""},
      {"https://10.1.2.3/", ""},
      {"https://11.1.2.3/", "secure.test:8443"},
      {"https://192.0.2.1/", ""},
      {"http://192.0.2.1/", "plain.test:8080"},
      {"https://host.test:9000/", ""},
      {"https://host.test/", "secure.test:8443"},
  };
  for (const auto& c : cases) {
    auto proxy = env.ProxyFor(*ParseURL(c.target));
    EXPECT_EQ(proxy ? proxy->host : "", c.proxyHost) << c.target;
  }
  EXPECT_FALSE(ProxyChoice::FromConfig({.httpsProxy = "http://p.test", .noProxy = "*"})
                   .ProxyFor(*ParseURL("https://example.test/")));
  EXPECT_FALSE(ProxyChoice::None().ProxyFor(*ParseURL("https://example.test/")));
}

TEST(EnvironmentChoiceTest, ReadsUpperCaseBeforeLowerCase) {
  ScopedEnv upper("HTTPS_PROXY", "http://upper.test:1");
  ScopedEnv lower("https_proxy", "http://lower.test:2");
  ScopedEnv httpUpper("HTTP_PROXY", nullptr);
  ScopedEnv httpLower("http_proxy", "http://plain.test:3");
  ScopedEnv noUpper("NO_PROXY", nullptr);
  ScopedEnv noLower("no_proxy", "direct.test");
  EnvironmentConfig config = EnvironmentConfig::FromProcess();
  EXPECT_EQ(config.httpsProxy, "http://upper.test:1");
  EXPECT_EQ(config.httpProxy, "http://plain.test:3");
  EXPECT_EQ(config.noProxy, "direct.test");
}

TEST(ProxySettingTest, StoresAndLoads) {
  EXPECT_EQ(LoadProxySetting(), "");
  StoreProxySetting("http://proxy.test:3128");
  EXPECT_EQ(LoadProxySetting(), "http://proxy.test:3128");
  StoreProxySetting("");
  EXPECT_EQ(LoadProxySetting(), "");
}

class ProxiedRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<TestHttpsServer>(
        &ca, TlsServerOptions{.leaf = {.dnsNames = {"localhost", "through.test"},
                                       .ipAddresses = {"127.0.0.1"}}});
    server->Http().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("via", "text/plain");
    });
    server->Start();
    pem = ca.CertPEM();
    rootcerts::FallbackRoot root{"test", pem, 0};
    roots = rootcerts::RootPool::Build(false, std::span(&root, 1));
  }

  Result<HttpResponse> get(ProxyChoice choice, const std::string& url) {
    TransportOptions t;
    t.roots = roots;
    t.proxy = std::move(choice);
    return HttpClient(t).Do(Context::Background(), {.url = url});
  }

  TestCA ca;
  std::string pem;
  std::unique_ptr<TestHttpsServer> server;
  std::shared_ptr<const rootcerts::RootPool> roots;
};

TEST_F(ProxiedRequestTest, FixedProxyCarriesTheRequestAndItsCredentials) {
  ConnectProxy proxy("Basic dXNlcjpwQHNz");  // user:p@ss
  proxy.Start();
  Resolution r = Resolve(proxy.URL("user:p%40ss@"));
  ASSERT_FALSE(r.error);
  auto res = get(r.choice, server->URL());
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, "via");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", server->Port()));
  EXPECT_EQ(seen[0].proxyAuthorization, "Basic dXNlcjpwQHNz");

  auto refused = get(Resolve(proxy.URL("user:wrong@")).choice, server->URL());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            fmt::format("Get \"{}\": proxyconnect tcp: proxy refused CONNECT with status 407",
                        server->URL()));
}

TEST_F(ProxiedRequestTest, EnvironmentChoiceNeverProxiesLoopback) {
  ConnectProxy proxy;
  proxy.Start();
  ProxyChoice env =
      ProxyChoice::FromConfig({.httpsProxy = proxy.URL(), .noProxy = "excluded.test"});

  auto direct = get(env, server->URL());
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();
  EXPECT_TRUE(proxy.Requests().empty());

  // The test proxy tunnels every name to this machine, so a made-up name
  // shows that the environment's proxy carries other hosts.
  auto proxied = get(env, server->URLWithHost("through.test"));
  ASSERT_TRUE(proxied.has_value()) << proxied.error().Text();
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, fmt::format("CONNECT through.test:{} HTTP/1.1", server->Port()));
}

}  // namespace
}  // namespace vostrel::net::netproxy
