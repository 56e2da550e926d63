// A throw-away certificate authority for tests: an EC P-256 root and leaf
// certificates it issues for loopback servers.
//
//   TestCA ca;
//   TestCert leaf = ca.Issue({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
//
// Thread-safety: a TestCA may issue from several threads at once.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vostrel::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

using WallTime = std::chrono::system_clock::time_point;

struct LeafOptions {
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  std::optional<WallTime> notBefore{};  // default: an hour ago
};

struct TestCert {
  X509Ptr cert;
  PKeyPtr key;
  std::string CertPEM() const;
  std::string KeyPEM() const;
};

class TestCA {
 public:
  explicit TestCA(std::string commonName = "vostrel test root",
                  std::optional<WallTime> notBefore = std::nullopt);

  X509* Cert() const { return root_.cert.get(); }
  std::string CertPEM() const { return root_.CertPEM(); }
  TestCert Issue(const LeafOptions& options = {}) const;

 private:
  TestCert root_;
  std::string name_;
};

}  // namespace vostrel::testing
