// Turns the outcome of a failed curl transfer into the error texts of the
// program's peers ("dial tcp 127.0.0.1:1: connect: connection refused",
// "read tcp A->B: read: connection reset by peer", "EOF", "x509: ...").
// This is the one place where curl's result codes and OS errors are mapped.
//
// Thread-safety: reentrant, except that CollectFacts takes the calling
// thread's TLS verification note.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "net/tls_verify.h"
#include "net/url.h"

namespace vostrel::net {

struct TransferFacts {
  CURLcode code = CURLE_OK;
  long osErrno = 0;
  std::string detail;  // curl's error buffer
  std::string remoteIP;
  long remotePort = 0;
  std::string localIP;
  long localPort = 0;
  long proxyConnectCode = 0;  // the proxy's answer to CONNECT
  long verifyResult = 0;      // X509_V_OK when verification did not fail
  bool connected = false;     // the TCP connection was made
  detail::VerifyNote note;
  Url target;
  std::optional<Url> proxy;
};

TransferFacts CollectFacts(CURL* easy, CURLcode code, const char* errorBuffer, const Url& target,
                           const std::optional<Url>& proxy, bool connected);

// The cause, without the method and URL.
Error MapTransferError(const TransferFacts& facts);

// A connection that was not made within the dial time-out.
Error DialTimeout(const Url& target, const std::optional<Url>& proxy);

}  // namespace vostrel::net
