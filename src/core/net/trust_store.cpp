/*
 * Builds the OpenSSL client context and fills it with certificate authorities. Variables that name
 * a file or directory replace the system search completely, and a load error there is final.
 * Otherwise OpenSSL's default file is tried, then the known bundles until one loads, then the
 * default directory, then the known directories if there is still nothing. A context without
 * authorities is not returned, since verification against it could not succeed.
 */
#include "net/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <initializer_list>

namespace kestrum::net {

namespace {

bool is_file(const char* path) {
  struct stat s;
  // stat follows symbolic links, so a bundle that is a link to a regular file counts.
  return path && ::stat(path, &s) == 0 && S_ISREG(s.st_mode);
}

bool is_directory(const char* path) {
  struct stat s;
  return path && ::stat(path, &s) == 0 && S_ISDIR(s.st_mode);
}

// Bundles of the common distributions: Debian and Ubuntu, Fedora and RHEL, openSUSE,
// RHEL's extracted store, Alpine.
constexpr std::initializer_list<const char*> kBundles = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
constexpr std::initializer_list<const char*> kDirectories = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

HttpFailure failure(std::string text) {
  return HttpFailure{HttpFailure::Kind::Transport, std::move(text)};
}

}  // namespace

NetResult<TlsContext> client_tls_context(const EnvironmentLookup& environment) {
  // OpenSSL's error queue belongs to the thread, so entries left by earlier calls are dropped
  // first.
  ERR_clear_error();
  TlsContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return std::unexpected(failure("TLS set-up failed"));
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Servers commonly close without a TLS close_notify; a reply's end is known from HTTP.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);

  const char* file = environment("SSL_CERT_FILE");
  const char* dir = environment("SSL_CERT_DIR");
  if ((file && *file) || (dir && *dir)) {
    // Named by the user: exactly these, and a clear failure when they cannot be read.
    const char* f = file && *file ? file : nullptr;
    const char* d = dir && *dir ? dir : nullptr;
    // OpenSSL accepts null for either location; an empty variable becomes null here instead of an
    // empty path.
    if (SSL_CTX_load_verify_locations(ctx, f, d) != 1) {
      ERR_clear_error();
      return std::unexpected(failure(std::string("cannot read the certificate authorities named by ") +
                                     (f ? "SSL_CERT_FILE (" + std::string(f) + ")" : "SSL_CERT_DIR (" + std::string(d) + ")")));
    }
    return context;
  }
  bool loaded = false;
  const char* default_file = X509_get_default_cert_file();
  if (is_file(default_file)) loaded = SSL_CTX_load_verify_file(ctx, default_file) == 1;
  for (const char* bundle : kBundles)
    if (!loaded && is_file(bundle)) loaded = SSL_CTX_load_verify_file(ctx, bundle) == 1;
  const char* default_dir = X509_get_default_cert_dir();
  // Tried even after a file has loaded, so both sources can contribute. The flag is only raised,
  // so a failure here does not undo an earlier success.
  if (is_directory(default_dir) && SSL_CTX_load_verify_dir(ctx, default_dir) == 1) loaded = true;
  for (const char* directory : kDirectories)
    if (!loaded && is_directory(directory)) loaded = SSL_CTX_load_verify_dir(ctx, directory) == 1;
  // Failed attempts leave queue entries even when a later one succeeds; left there, they could
  // confuse SSL_get_error in later work on this thread.
  ERR_clear_error();
  if (!loaded)
    return std::unexpected(
        failure("no trusted certificate authorities found on this system; set SSL_CERT_FILE to a CA bundle"));
  return context;
}

}  // namespace kestrum::net
