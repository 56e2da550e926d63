#include "net/rootcerts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "net/http_client.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_https_server.h"

namespace vostrel::net::rootcerts {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCA;
using testing::TestHttpsServer;
using testing::TlsServerOptions;

TransportOptions withRoots(std::shared_ptr<const RootPool> roots) {
  TransportOptions t;
  t.roots = std::move(roots);
  t.proxy = netproxy::ProxyChoice::None();
  return t;
}

Result<HttpResponse> get(const TransportOptions& transport, const std::string& url) {
  return HttpClient(transport).Do(Context::Background(), {.url = url});
}

// A machine whose own store is empty still reaches a server that chains to a
// root of the fallback set.
TEST(RootCertsTest, FallbackRootServesWhenTheSystemStoreIsEmpty) {
  TempDir dir;
  std::ofstream(dir.Path() / "empty.pem").close();
  ScopedEnv file("SSL_CERT_FILE", (dir.Path() / "empty.pem").c_str());
  ScopedEnv certDir("SSL_CERT_DIR", dir.Str().c_str());

  TestCA ca("fallback-style root");
  TestHttpsServer server(&ca);
  server.Http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.Start();

  auto systemOnly = get(withRoots(RootPool::Build(true, {})), server.URL());
  ASSERT_FALSE(systemOnly.has_value());
  EXPECT_EQ(
      systemOnly.error().Text(),
      fmt::format("Get \"{}\": tls: failed to verify certificate: x509: certificate signed by "
                  "unknown authority",
                  server.URL()));

  std::string pem = ca.CertPEM();
  FallbackRoot entries[] = {{"broken", "-----BEGIN CERTIFICATE-----\nnot base64\n", 0},
                            {"test", pem, 0}};
  auto pool = RootPool::Build(true, entries);
  EXPECT_EQ(pool->FallbackCount(), 1u) << "an entry that does not parse is skipped";
  auto res = get(withRoots(pool), server.URL());
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, "ok");
}

TEST(RootCertsTest, RefusesOldProtocolsAndWrongNames) {
  TestCA ca;
  std::string pem = ca.CertPEM();
  FallbackRoot root{"test", pem, 0};
  auto transport = withRoots(RootPool::Build(false, std::span(&root, 1)));

  // OpenSSL refuses to serve TLS 1.1 at its default security level, so the
  // test server lowers it.
  TestHttpsServer old(&ca, TlsServerOptions{.maxVersion = TLS1_1_VERSION});
  old.Start();
  auto res = get(transport, old.URL());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(
      res.error().Text(),
      fmt::format("Get \"{}\": remote error: tls: protocol version not supported", old.URL()));

  TestHttpsServer misnamed(
      &ca, TlsServerOptions{.leaf = {.dnsNames = {"elsewhere.test"}, .ipAddresses = {}}});
  misnamed.Start();
  res = get(transport, misnamed.URL());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(
      res.error().Text(),
      fmt::format("Get \"{}\": tls: failed to verify certificate: x509: certificate is valid for "
                  "elsewhere.test, not 127.0.0.1",
                  misnamed.URL()));

  TransportOptions unchecked = transport;
  unchecked.verifyPeer = false;
  misnamed.Http().Get("/",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  auto accepted = get(unchecked, misnamed.URL());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_EQ(accepted->status, 204);
}

TEST(RootCertsTest, DistrustAfterRefusesNewerLeaves) {
  TestCA ca("distrusted root", system_clock::now() - hours(24 * 400));
  std::string pem = ca.CertPEM();
  auto distrustDate = system_clock::now() - hours(24 * 10);
  FallbackRoot root{"distrusted", pem, system_clock::to_time_t(distrustDate)};
  auto transport = withRoots(RootPool::Build(false, std::span(&root, 1)));

  TestHttpsServer older(&ca, TlsServerOptions{.leaf = {.notBefore = distrustDate - hours(24)}});
  older.Http().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  older.Start();
  auto res = get(transport, older.URL());
  ASSERT_TRUE(res.has_value()) << res.error().Text();

  TestHttpsServer newer(&ca, TlsServerOptions{.leaf = {.notBefore = distrustDate + hours(24)}});
  newer.Start();
  res = get(transport, newer.URL());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(
      res.error().Text(),
      fmt::format("Get \"{}\": tls: failed to verify certificate: x509: certificate signed by "
                  "unknown authority (the root does not cover certificates issued after its "
                  "distrust date)",
                  newer.URL()));
}

TEST(RootCertsTest, BundledRootsParseAndCarryTheirDistrustDates) {
  auto roots = FallbackRoots();
  ASSERT_GT(roots.size(), 100u);
  auto pool = RootPool::Build(false, roots);
  EXPECT_EQ(pool->FallbackCount(), roots.size());
  auto trustCor =
      std::ranges::find(roots, std::string_view("TrustCor_RootCert_CA-1"), &FallbackRoot::name);
  ASSERT_NE(trustCor, roots.end());
  EXPECT_EQ(trustCor->distrustAfter, 1669766400);  // 2022-11-30T00:00:00Z
}

TEST(RootCertsTest, TransportWarnsOnceAboutABadProxySetting) {
  netproxy::StoreProxySetting("ftp://user:secret@proxy.test:21");
  ::testing::internal::CaptureStderr();
  auto first = Transport();
  auto second = Transport();
  std::string err = ::testing::internal::GetCapturedStderr();
  netproxy::StoreProxySetting("");

  EXPECT_EQ(first.roots, Pool());
  EXPECT_EQ(first.proxy.GetKind(), netproxy::ProxyChoice::Kind::kEnvironment);
  EXPECT_EQ(second.proxy.GetKind(), netproxy::ProxyChoice::Kind::kEnvironment);
  const std::string warning =
      "rootcerts: invalid proxy URL \"ftp://***@proxy.test:21\", falling back to env: unsupported "
      "proxy scheme \"ftp\"\n";
  ASSERT_TRUE(err.ends_with(warning)) << err;
  EXPECT_EQ(err.find("rootcerts:"), err.rfind("rootcerts:")) << "warned more than once: " << err;
  EXPECT_EQ(err.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::net::rootcerts
