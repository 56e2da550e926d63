/*
 * Holds trusted roots for TLS verification and assembles the standard transport settings. A pool's
 * X509 store is filled once under a once_flag: eagerly by Build, or for a deferred pool on the
 * first call to Prepare, Store, FallbackCount, Configure or Distrusts. Either way, every reader
 * finds it complete. Configure hands the store and the pool itself to OpenSSL so that
 * VerifyPeerChain can apply the distrust-after check. Transport pairs the process-wide pool with
 * the resolved proxy setting.
 */
#include "net/rootcerts.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text.h"
#include "net/tls_verify.h"
#include "net/url.h"

namespace vostrel::net::rootcerts {

std::shared_ptr<const RootPool> RootPool::Build(bool systemStore,
                                                std::span<const FallbackRoot> extra) {
  auto pool = BuildDeferred(systemStore, extra);
  pool->Prepare();
  return pool;
}

std::shared_ptr<const RootPool> RootPool::BuildDeferred(bool systemStore,
                                                        std::span<const FallbackRoot> extra) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const RootPool>(new RootPool(systemStore, extra));
}

void RootPool::Prepare() const {
  std::call_once(built_, [this] { build(); });
}

void RootPool::build() const {
  store_ = X509_STORE_new();
  if (systemStore_) {
    // Missing or unreadable system files leave the store empty; that is not
    // an error, the fallback roots still apply.
    X509_STORE_set_default_paths(store_);
  }
  for (const FallbackRoot& root : extra_) {
    BIO* bio = BIO_new_mem_buf(root.pem.data(), static_cast<int>(root.pem.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert == nullptr) continue;
    // The store keeps its own reference. This one is kept only for roots with a distrust date,
    // which Distrusts compares against, and it is released in the destructor.
    X509_STORE_add_cert(store_, cert);
    ++fallbackCount_;
    if (root.distrustAfter != 0) {
      distrusted_.push_back({cert, root.distrustAfter});
    } else {
      X509_free(cert);
    }
  }
  // OpenSSL fills a certificate's cached extension data the first time a
  // verification looks at it, and 3.0 reads those fields unlocked in other
  // threads while one thread fills them. Filling them here, before any
  // connection can see the store, leaves the connections only reading.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); cert != nullptr) {
      X509_check_purpose(cert, -1, 0);
    }
  }
  // Clears errors queued by failed loads and parses, so that later OpenSSL calls on this thread do
  // not report them.
  ERR_clear_error();
}

RootPool::~RootPool() {
  for (const Distrusted& d : distrusted_)
    X509_free(d.root);
  X509_STORE_free(store_);
}

X509_STORE* RootPool::Store() const {
  Prepare();
  return store_;
}

std::size_t RootPool::FallbackCount() const {
  Prepare();
  return fallbackCount_;
}

void RootPool::Configure(SSL_CTX* ctx) const {
  Prepare();
  SSL_CTX_set1_cert_store(ctx, store_);
  // The callback receives this pool as its argument; the const_cast only fits OpenSSL's void*
  // parameter.
  SSL_CTX_set_cert_verify_callback(ctx, detail::VerifyPeerChain, const_cast<RootPool*>(this));
}

bool RootPool::Distrusts(STACK_OF(X509) * chain) const {
  Prepare();
  int n = chain != nullptr ? sk_X509_num(chain) : 0;
  if (n == 0 || distrusted_.empty()) return false;
  // The anchor is the last certificate of the verified chain. A date T refuses the chain when any
  // member, the root included, has a not-before later than T; a not-before exactly at T is still
  // accepted.
  X509* anchor = sk_X509_value(chain, n - 1);
  for (const Distrusted& d : distrusted_) {
    if (X509_cmp(anchor, d.root) != 0) continue;
    for (int i = 0; i < n; ++i) {
      const ASN1_TIME* notBefore = X509_get0_notBefore(sk_X509_value(chain, i));
      if (ASN1_TIME_cmp_time_t(notBefore, static_cast<time_t>(d.after)) > 0) return true;
    }
  }
  return false;
}

// Creating the pool is cheap; its stores are loaded on first use and shared by every caller.
std::shared_ptr<const RootPool> Pool() {
  static const std::shared_ptr<const RootPool> pool =
      RootPool::BuildDeferred(true, FallbackRoots());
  return pool;
}

TransportOptions Transport() {
  TransportOptions transport;
  transport.roots = Pool();
  std::string setting = netproxy::LoadProxySetting();
  netproxy::Resolution resolved = netproxy::Resolve(setting);
  if (resolved.error) {
    static std::once_flag warned;
    // Later calls with a bad setting still fall back to the environment, but silently. The setting
    // is printed with its user information removed.
    std::call_once(warned, [&] {
      std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      fmt::print(stderr,
                 "{:%Y/%m/%d %H:%M:%S} rootcerts: invalid proxy URL {}, falling back to env: {}\n",
                 local, Quote(RedactUserInfo(setting)), resolved.error->Text());
      std::fflush(stderr);
    });
  }
  transport.proxy = resolved.choice;
  return transport;
}

}  // namespace vostrel::net::rootcerts
