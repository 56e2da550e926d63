#include "net/transfer_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vostrel::net {
namespace {

// Failures that cannot be staged on loopback without touching other
// networks: the mapping from curl's codes and OS errors alone.
TEST(TransferErrorTest, MapsCodesAndErrnosToConventionalTexts) {
  struct Case {
    CURLcode code;
    long osErrno;
    bool viaProxy;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, "dial tcp: lookup bad.host: no such host",
       ErrorKind::kPlain},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, true,
       "proxyconnect tcp: dial tcp: lookup proxy.test: no such host", ErrorKind::kPlain},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, false,
       "dial tcp 192.0.2.7:443: connect: network is unreachable", ErrorKind::kPlain},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, false, "dial tcp 192.0.2.7:443: i/o timeout",
       ErrorKind::kTimeout},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, true,
       "proxyconnect tcp: dial tcp 192.0.2.7:443: connect: connection refused", ErrorKind::kPlain},
      {CURLE_SEND_ERROR, EPIPE, false, "write tcp 10.0.0.1:5000->192.0.2.7:443: write: broken pipe",
       ErrorKind::kConnectionClosed},
      {CURLE_OPERATION_TIMEDOUT, 0, false, "dial tcp 192.0.2.7:443: i/o timeout",
       ErrorKind::kTimeout},
  };
  for (const auto& c : cases) {
    TransferFacts f;
    f.code = c.code;
    f.osErrno = c.osErrno;
    f.target = *ParseURL("https://bad.host/x");
    if (c.viaProxy) f.proxy = *ParseURL("http://proxy.test:3128");
    if (c.code != CURLE_COULDNT_RESOLVE_HOST && c.code != CURLE_COULDNT_RESOLVE_PROXY) {
      f.remoteIP = "192.0.2.7";
      f.remotePort = 443;
    }
    if (c.code == CURLE_SEND_ERROR) {
      f.localIP = "10.0.0.1";
      f.localPort = 5000;
    }
    Error e = MapTransferError(f);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_TRUE(e.Is(c.kind)) << c.text;
  }
}

}  // namespace
}  // namespace vostrel::net
