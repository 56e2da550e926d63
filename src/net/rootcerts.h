// Trusted roots and the standard HTTPS transport settings.
//
// The process-wide pool (Pool) is the system store (OpenSSL's default verify
// paths, honouring SSL_CERT_FILE and SSL_CERT_DIR; an unreadable store counts
// as empty) together with the fallback bundle of public roots compiled into
// the program. A fallback root with a distrust-after date refuses any chain
// it anchors that contains a certificate issued (not-before) after that date.
// Fallback entries that do not parse are skipped.
//
// Thread-safety: a pool's contents are built exactly once, even when first
// needed by several threads at once; they are never modified afterwards and
// may be used by any number of connections at once. Transport may be called
// from any thread; its warning about a bad proxy setting is written to
// standard error at most once per process.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace vostrel::net::rootcerts {

struct FallbackRoot {
  std::string_view name;
  std::string_view pem;
  // Server certificates issued after this instant (seconds since the Unix
  // epoch) are refused under this root; 0: no such limit.
  std::int64_t distrustAfter = 0;
};

// The roots compiled into the program.
std::span<const FallbackRoot> FallbackRoots();

class RootPool {
 public:
  // The system store (when asked for) plus `extra`, built before returning.
  static std::shared_ptr<const RootPool> Build(bool systemStore,
                                               std::span<const FallbackRoot> extra);
  // The same, built when first needed (or by Prepare). `extra` must stay
  // valid until then.
  static std::shared_ptr<const RootPool> BuildDeferred(bool systemStore,
                                                       std::span<const FallbackRoot> extra);
  ~RootPool();
  RootPool(const RootPool&) = delete;
  RootPool& operator=(const RootPool&) = delete;

  // Makes `ctx` verify peers against this pool, the distrust-after rule
  // included. The pool must outlive `ctx`.
  void Configure(SSL_CTX* ctx) const;

  // Builds the contents now unless that has happened.
  void Prepare() const;

  X509_STORE* Store() const;
  // Roots added from the fallback list (the system store is not counted).
  std::size_t FallbackCount() const;

  // Whether a verified chain is refused by a distrust-after date.
  bool Distrusts(STACK_OF(X509) * chain) const;

 private:
  RootPool(bool systemStore, std::span<const FallbackRoot> extra)
      : systemStore_(systemStore), extra_(extra) {}
  struct Distrusted {
    X509* root;
    std::int64_t after;
  };
  void build() const;

  const bool systemStore_;
  const std::span<const FallbackRoot> extra_;
  mutable std::once_flag built_;
  // Written once under built_, read-only afterwards.
  mutable X509_STORE* store_ = nullptr;
  mutable std::vector<Distrusted> distrusted_;
  mutable std::size_t fallbackCount_ = 0;
};

// The process-wide pool of the system store and the fallback roots. It is
// returned at once; its contents (loading the stores takes tens of
// milliseconds) are built on the first connection that needs them, or
// earlier by Pool()->Prepare().
std::shared_ptr<const RootPool> Pool();

// The standard settings for an HTTPS client: trusted roots = Pool(), TLS 1.2
// at least, and the proxy choice of the process-wide proxy setting (the
// environment-based choice when the setting is bad, with the warning
// "rootcerts: invalid proxy URL %q, falling back to env: %v"). Each client
// built from it has its own connection pool.
TransportOptions Transport();

}  // namespace vostrel::net::rootcerts
