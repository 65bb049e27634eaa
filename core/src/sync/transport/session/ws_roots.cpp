// The roots the WebSocket client trusts for wss://: the built-in bundle and
// the extra certificates of the options, read from PEM text.
#include "sync/transport/session/ws_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "sync/transport/session/ws_client.h"

namespace quorvel::sync::transport {

extern const char kBuiltinRootsPem[];

const std::string& builtin_root_certificates() {
  static const std::string roots(kBuiltinRootsPem);
  return roots;
}

namespace {

// Hands `take` every certificate of a PEM text; how many it took.
template <class Take>
size_t each_certificate(const std::string& pem, Take take) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  size_t taken = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (take(cert)) ++taken;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return taken;
}

}  // namespace

bool add_roots(SSL_CTX* tls, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(tls);
  return each_certificate(pem, [store](X509* cert) { return X509_STORE_add_cert(store, cert) == 1; }) > 0;
}

bool pem_has_certificate(const std::string& pem) {
  return each_certificate(pem, [](X509*) { return true; }) > 0;
}

}  // namespace quorvel::sync::transport
