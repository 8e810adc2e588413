// The TLS client settings of the HTTP client and the certificate authorities it trusts:
// those named by SSL_CERT_FILE / SSL_CERT_DIR, otherwise the system's own store, found
// where the common Linux distributions keep it (the OpenSSL linked into this module
// may have been built with another directory in mind).
#pragma once

#include <memory>
#include <string>

#include "net/connection.hpp"
#include "net/proxy.hpp"

namespace kestrum::net {

using TlsContext = std::shared_ptr<SSL_CTX>;

// TLS 1.2 or later, the peer's certificate verified.
NetResult<TlsContext> client_tls_context(const EnvironmentLookup& environment);

}  // namespace kestrum::net
