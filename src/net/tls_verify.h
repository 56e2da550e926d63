// Peer-chain verification shared by every TLS connection the HTTP client
// makes: OpenSSL's verification, then the distrust-after rule of the trusted
// pool, and a note of the outcome kept per thread so that a failed handshake
// can be reported in the program's own words.
//
// Thread-safety: the note is thread-local; a handshake runs on the thread
// that drives its transfer, so the note read after a transfer is that
// transfer's.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace vostrel::net::detail {

// For SSL_CTX_set_cert_verify_callback; `pool` is a const RootPool* or null.
int VerifyPeerChain(X509_STORE_CTX* ctx, void* pool);

struct VerifyNote {
  bool seen = false;  // a chain was verified on this thread since the reset
  int error = X509_V_OK;
  bool distrusted = false;
  std::vector<std::string> names;  // the leaf's DNS and IP subject alternative names
};

void ResetVerifyNote();
VerifyNote TakeVerifyNote();

}  // namespace vostrel::net::detail
