/*
 * Builds a self-signed EC P-256 root and issues leaf certificates signed with its key, with
 * OpenSSL objects held in unique_ptrs that free them. The constructor makes the root; each Issue
 * call creates a fresh key and certificate, takes the root's subject as issuer, adds extensions
 * resolved against the root and signs. TestCert turns either kind into PEM text.
 */
#include "support/test_ca.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vostrel::testing {
namespace {

PKeyPtr newKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

void setSerial(X509* cert) {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  // Clearing the top bit keeps the 16-byte serial positive, since an ASN.1 INTEGER whose first bit
  // is set reads as negative.
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
}

void setValidity(X509* cert, WallTime notBefore, std::chrono::hours lifetime) {
  // to_time_t truncates to whole seconds; notAfter is computed from the same notBefore, so the
  // span between them is exactly the lifetime.
  time_t from = std::chrono::system_clock::to_time_t(notBefore);
  time_t to = std::chrono::system_clock::to_time_t(notBefore + lifetime);
  ASN1_TIME_set(X509_getm_notBefore(cert), from);
  ASN1_TIME_set(X509_getm_notAfter(cert), to);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Naming issuer and subject in the context lets "hash" and "keyid:always" find the right key
  // identifiers; for the root both are the same certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr newCert(const std::string& commonName, EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  // The value 2 means X.509 version 3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  setSerial(cert.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

// The writer takes void* so one helper serves certificates and keys; the memory BIO's bytes are
// copied into the string before the BIO is freed.
std::string toPEM(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

}  // namespace

std::string TestCert::CertPEM() const {
  return toPEM([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); },
               cert.get());
}

std::string TestCert::KeyPEM() const {
  return toPEM(
      [](BIO* b, void* k) {
        // No cipher and no password, so the key is written unencrypted.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      key.get());
}

TestCA::TestCA(std::string commonName, std::optional<WallTime> notBefore)
    : name_(std::move(commonName)) {
  root_.key = newKey();
  root_.cert = newCert(name_, root_.key.get());
  X509* cert = root_.cert.get();
  // Issuer name equals subject name: the root is self-signed.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  // By default validity starts one year back and lasts three years, so the root stays valid until
  // two years from now.
  setValidity(cert,
              notBefore.value_or(std::chrono::system_clock::now() - std::chrono::hours(24 * 365)),
              std::chrono::hours(24 * 365 * 3));
  // CA:TRUE with keyCertSign is what lets a verifier accept certificates this root signs.
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, root_.key.get(), EVP_sha256());
}

TestCert TestCA::Issue(const LeafOptions& options) const {
  TestCert leaf;
  leaf.key = newKey();
  // The common name is the first DNS name, or "leaf" when there is none.
  std::string cn = options.dnsNames.empty() ? "leaf" : options.dnsNames.front();
  leaf.cert = newCert(cn, leaf.key.get());
  X509* cert = leaf.cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(root_.cert.get()));
  setValidity(cert,
              options.notBefore.value_or(std::chrono::system_clock::now() - std::chrono::hours(1)),
              std::chrono::hours(24 * 30));
  std::string sans;
  for (const auto& dns : options.dnsNames)
    sans += (sans.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ipAddresses)
    sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  addExtension(cert, root_.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, root_.cert.get(), NID_ext_key_usage, "serverAuth");
  // With no names at all the subjectAltName extension is left out.
  if (!sans.empty()) addExtension(cert, root_.cert.get(), NID_subject_alt_name, sans);
  // keyid:always copies the root's subject key identifier, which the root gained from its "hash"
  // extension.
  addExtension(cert, root_.cert.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the root's key, not the leaf's own.
  X509_sign(cert, root_.key.get(), EVP_sha256());
  return leaf;
}

}  // namespace vostrel::testing
