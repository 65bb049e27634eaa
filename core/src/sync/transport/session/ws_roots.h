// The trust store of the WebSocket client's TLS context. The built-in roots
// and pem_has_certificate are declared with the client (ws_client.h).
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace quorvel::sync::transport {

// Adds every certificate of a PEM text to the context's trust store; false
// when the text held none it could add.
bool add_roots(SSL_CTX* tls, const std::string& pem);

}  // namespace quorvel::sync::transport
