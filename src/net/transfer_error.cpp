/*
 * Turns a failed curl transfer into an Error worded the way the program's peers word it.
 * CollectFacts snapshots curl's error text, errno, addresses, proxy CONNECT status and verify
 * result. It also takes the thread's verification note, so it has to run on the transfer's thread
 * right after the transfer. MapTransferError then picks a message and an error kind by curl code,
 * refined by errno, connection state and that note.
 */
#include "net/transfer_error.h"

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace vostrel::net {
namespace {

std::string hostPort(const std::string& host, const std::string& port) {
  // Brackets IPv6 hosts, so "::1" with port "443" gives "[::1]:443".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The address dialled: the resolved one when curl got that far, else the
// name from the URL.
std::string remote(const TransferFacts& f) {
  if (!f.remoteIP.empty()) return hostPort(f.remoteIP, std::to_string(f.remotePort));
  // Through a proxy, the proxy's name is what was dialled.
  const Url& u = f.proxy ? *f.proxy : f.target;
  return hostPort(u.Hostname(), u.PortOrDefault());
}

std::string connPair(const TransferFacts& f) {
  // Gives "local->remote", or just the remote side when curl reports no local address.
  if (f.localIP.empty()) return remote(f);
  return fmt::format("{}->{}", hostPort(f.localIP, std::to_string(f.localPort)), remote(f));
}

std::string dialPrefix(const std::optional<Url>& proxy) {
  return proxy ? "proxyconnect tcp: " : "";
}

// The system's text for an errno, starting in lower case as the peers print it.
std::string osText(long err) {
  // For example, "Connection refused" becomes "connection refused".
  char buf[256];
  std::string text = strerror_r(static_cast<int>(err), buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

Error x509Error(const TransferFacts& f) {
  // A verification that ran on this thread is more exact than curl's stored result, so its error
  // takes precedence.
  int err = f.note.seen ? f.note.error : static_cast<int>(f.verifyResult);
  std::string host = f.target.Hostname();
  std::string text;
  if (f.note.distrusted) {
    text =
        "x509: certificate signed by unknown authority (the root does not cover certificates "
        "issued after its distrust date)";
  } else if (err == X509_V_OK || err == X509_V_ERR_HOSTNAME_MISMATCH ||
             err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    if (f.note.names.empty()) {
      text =
          fmt::format("x509: certificate is not valid for any names, but wanted to match {}", host);
    } else {
      std::string names;
      for (const auto& n : f.note.names)
        names += names.empty() ? n : ", " + n;
      text = fmt::format("x509: certificate is valid for {}, not {}", names, host);
    }
  } else if (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID) {
    text = "x509: certificate has expired or is not yet valid";
  } else if (err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
             err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
             err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
             err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || err == X509_V_ERR_CERT_UNTRUSTED ||
             err == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) {
    text = "x509: certificate signed by unknown authority";
  } else {
    text = fmt::format("x509: {}", X509_verify_cert_error_string(err));
  }
  return Error("tls: failed to verify certificate: " + text);
}

Error handshakeError(const TransferFacts& f) {
  // A reset during the handshake is reported as a read error before anything else, then a recorded
  // verification failure. After that, OpenSSL's detail text is matched by substring, and unmatched
  // text is passed through.
  if (f.osErrno == ECONNRESET) {
    return Error::ConnectionClosed(
        fmt::format("read tcp {}: read: connection reset by peer", connPair(f)));
  }
  if (f.note.seen && f.note.error != X509_V_OK) return x509Error(f);
  const std::string& d = f.detail;
  if (contains(d, "wrong version number"))
    return Error("tls: first record does not look like a TLS handshake");
  if (contains(d, "alert protocol version"))
    return Error("remote error: tls: protocol version not supported");
  if (contains(d, "unsupported protocol"))
    return Error("tls: server selected unsupported protocol version");
  if (contains(d, "alert handshake failure")) return Error("remote error: tls: handshake failure");
  if (contains(d, "unexpected eof") || contains(d, "SSL_ERROR_SYSCALL"))
    return Error::EndOfStream();
  return Error(fmt::format("tls: handshake failed: {}", d));
}

}  // namespace

TransferFacts CollectFacts(CURL* easy, CURLcode code, const char* errorBuffer, const Url& target,
                           const std::optional<Url>& proxy, bool connected) {
  TransferFacts f;
  f.code = code;
  // curl's error buffer is preferred; when it is empty, the generic text for the code is used.
  f.detail =
      errorBuffer != nullptr && *errorBuffer != '\0' ? errorBuffer : curl_easy_strerror(code);
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &f.osErrno);
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr)
    f.remoteIP = ip;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &f.remotePort);
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip != nullptr) f.localIP = ip;
  curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &f.localPort);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &f.proxyConnectCode);
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &f.verifyResult);
  f.connected = connected;
  // Taking the note clears it, so a later transfer on this thread never sees this handshake's
  // outcome.
  f.note = detail::TakeVerifyNote();
  f.target = target;
  f.proxy = proxy;
  return f;
}

// Names the proxy address when one is used, since that is what was dialled.
Error DialTimeout(const Url& target, const std::optional<Url>& proxy) {
  const Url& u = proxy ? *proxy : target;
  return Error::Timeout(fmt::format("{}dial tcp {}: i/o timeout", dialPrefix(proxy),
                                    hostPort(u.Hostname(), u.PortOrDefault())));
}

Error MapTransferError(const TransferFacts& f) {
  const std::string prefix = dialPrefix(f.proxy);
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(fmt::format("dial tcp: lookup {}: no such host", f.target.Hostname()));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(fmt::format("{}dial tcp: lookup {}: no such host", prefix,
                               f.proxy ? f.proxy->Hostname() : f.target.Hostname()));
    // A timed-out connect keeps the timeout kind. Without an errno, the cause reads "connection
    // refused".
    case CURLE_COULDNT_CONNECT:
      if (f.osErrno == ETIMEDOUT)
        return Error::Timeout(fmt::format("{}dial tcp {}: i/o timeout", prefix, remote(f)));
      return Error(fmt::format("{}dial tcp {}: connect: {}", prefix, remote(f),
                               f.osErrno != 0 ? osText(f.osErrno) : "connection refused"));
    case CURLE_OPERATION_TIMEDOUT:
      // Before the connection is up, the time-out is reported as a dial time-out; after it, the
      // handshake is blamed.
      if (!f.connected)
        return Error::Timeout(fmt::format("{}dial tcp {}: i/o timeout", prefix, remote(f)));
      return Error::Timeout("net/http: TLS handshake timeout");
    case CURLE_GOT_NOTHING:
      return Error::EndOfStream();
    case CURLE_PARTIAL_FILE:
      return Error::ConnectionClosed("unexpected EOF");
    case CURLE_RECV_ERROR:
      // A refused CONNECT arrives as a receive error, so the proxy's status is checked first.
      if (f.proxyConnectCode >= 300) {
        return Error(fmt::format("proxyconnect tcp: proxy refused CONNECT with status {}",
                                 f.proxyConnectCode));
      }
      if (f.osErrno == ECONNRESET) {
        return Error::ConnectionClosed(
            fmt::format("read tcp {}: read: connection reset by peer", connPair(f)));
      }
      if (f.osErrno != 0)
        return Error(fmt::format("read tcp {}: read: {}", connPair(f), osText(f.osErrno)));
      return Error::ConnectionClosed("unexpected EOF");
    case CURLE_SEND_ERROR:
      // Without an errno, a send failure still reads as a broken pipe.
      if (f.osErrno == EPIPE)
        return Error::ConnectionClosed(
            fmt::format("write tcp {}: write: broken pipe", connPair(f)));
      if (f.osErrno != 0) {
        return Error::ConnectionClosed(
            fmt::format("write tcp {}: write: {}", connPair(f), osText(f.osErrno)));
      }
      return Error::ConnectionClosed(fmt::format("write tcp {}: write: broken pipe", connPair(f)));
    case CURLE_PEER_FAILED_VERIFICATION:
      return x509Error(f);
    case CURLE_SSL_CONNECT_ERROR:
      return handshakeError(f);
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2:
      // An HTTP/2 stream that the peer cut off reads as "unexpected EOF".
      if (contains(f.detail, "not closed cleanly"))
        return Error::ConnectionClosed("unexpected EOF");
      return Error(fmt::format("http2: {}", f.detail));
    case CURLE_PROXY:
      return Error(fmt::format("proxyconnect tcp: {}", f.detail));
    default: {
      // The generic text is lower-cased. The detail is appended only when curl's error buffer held
      // different text, so the generic text never appears twice.
      std::string text = curl_easy_strerror(f.code);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
      if (f.detail != curl_easy_strerror(f.code)) text += ": " + f.detail;
      return Error(text);
    }
  }
}

}  // namespace vostrel::net
