/*
 * Runs OpenSSL's chain verification for each TLS handshake and adds the pool's distrust-after
 * check. It records the outcome in a thread-local note, which the transfer code later takes and
 * clears.
 */
#include "net/tls_verify.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <utility>

#include "net/rootcerts.h"

namespace vostrel::net::detail {
namespace {

thread_local VerifyNote note;

// Only DNS and IP entries are kept, with IPs as text; an IP entry of neither 4 nor 16 bytes is
// skipped.
std::vector<std::string> subjectAltNames(X509* cert) {
  std::vector<std::string> names;
  if (cert == nullptr) return names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(s);
      int family = len == 4 ? AF_INET : (len == 16 ? AF_INET6 : 0);
      if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text)) {
        names.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

}  // namespace

int VerifyPeerChain(X509_STORE_CTX* ctx, void* pool) {
  // The names are gathered before verification, so a failed chain can still be reported with them.
  note = VerifyNote{};
  note.seen = true;
  note.names = subjectAltNames(X509_STORE_CTX_get0_cert(ctx));
  int ok = X509_verify_cert(ctx);
  // The distrust rule runs only on chains that OpenSSL accepted, and CERT_REJECTED then becomes
  // the recorded error.
  if (ok == 1 && pool != nullptr &&
      static_cast<const rootcerts::RootPool*>(pool)->Distrusts(X509_STORE_CTX_get0_chain(ctx))) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    note.distrusted = true;
    ok = 0;
  }
  note.error = X509_STORE_CTX_get_error(ctx);
  return ok;
}

void ResetVerifyNote() {
  note = VerifyNote{};
}

VerifyNote TakeVerifyNote() {
  return std::exchange(note, VerifyNote{});
}

}  // namespace vostrel::net::detail
