/*
 * Creates Ed25519 root certificates and uses them to certify release keys, through OpenSSL. Both
 * public functions first check names, lifetime and output path, then load keys, fill in an X.509
 * certificate, add extensions, sign, and write the PEM file as the last step. Creating a root also
 * creates its key files, which are removed again if a later step fails. Issuing needs the root's
 * private key but only the public half of the key being certified. OpenSSL objects live in owning
 * pointers, so early returns release them.
 */
#include "credentials/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>

#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "crypto/wiped.hpp"
#include "files/admission.hpp"
#include "files/output.hpp"

namespace kestrum::credentials {

namespace {

constexpr std::string_view kRootContext = "make root certificate";
constexpr std::string_view kIssueContext = "issue certificate";
// The refusal text in check_names spells this number out, so the two must change together.
constexpr int kMaxDays = 36500;

// A stateless deleter that carries OpenSSL's free function as a template argument. The function
// must return void, which is why the BIO alias uses BIO_free_all: BIO_free returns an int and
// would not match.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Name = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

std::unexpected<KestrumError> refuse(std::string_view context, std::string message) {
  return fail(KestrumError::validation(context, std::move(message)));
}

// OpenSSL keeps failures in a per-thread queue. Emptying it here stops an old entry from being
// taken for the failure of a later, unrelated call.
std::unexpected<KestrumError> openssl_failed(std::string_view context, std::string_view what) {
  ERR_clear_error();
  return fail(KestrumError::runtime(context, "OpenSSL could not " + std::string(what)));
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// Values such as "hash" and "keyid:always" are computed from the certificates in `ctx`, so those
// must already hold the needed keys and extensions.
bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!extension) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not adding succeeded.
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate with a random 128-bit serial, valid from a minute ago for `days`.
Cert new_certificate(int days) {
  Cert cert(X509_new());
  std::array<uint8_t, 16> serial{};
  if (!cert || RAND_bytes(serial.data(), serial.size()) != 1) return nullptr;
  // The first byte ends up between 0x01 and 0x7F: 0xFE becomes 0x7E, then 0x7F. With the top bit
  // clear, DER needs no extra zero byte in front; with the byte non-zero, no leading byte is
  // dropped. The encoded serial is therefore always 16 bytes.
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x01;  // and of full length
  Number number(BN_bin2bn(serial.data(), serial.size(), nullptr));
  // Both times are offsets from now, so `days` counts from the present and not from notBefore. The
  // 60 seconds before now let a verifier whose clock is slightly behind accept a fresh
  // certificate.
  if (!number || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr))
    return nullptr;
  return cert;
}

// Returns null on failure. An empty value is skipped rather than added as an empty entry, which is
// how issued certificates come to have no organization.
Name name_of(std::string_view common_name, std::string_view organization) {
  Name name(X509_NAME_new());
  auto add = [&](const char* field, std::string_view value) {
    return value.empty() || X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                                       reinterpret_cast<const unsigned char*>(value.data()),
                                                       static_cast<int>(value.size()), -1, 0) == 1;
  };
  // The order of the entries is part of the name. RFC 2253 output runs backwards, so O followed by
  // CN is shown as "CN=...,O=...".
  if (!name || !add("O", organization) || !add("CN", common_name)) return nullptr;
  return name;
}

std::string subject_line(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) return "";
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio.get(), &memory);
  // The buffer still belongs to the BIO, so the text is copied out before the BIO is freed on
  // return.
  return std::string(memory->data, memory->length);
}

std::string rfc3339(const ASN1_TIME* time) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "";
  char text[32];
  // ASN1_TIME_to_tm yields UTC, which makes the literal Z correct. A result such as
  // 2035-01-31T08:00:00Z takes 20 characters and fits the buffer with its terminator.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

CertificateInfo info_of(X509* cert, std::string key_id) {
  return CertificateInfo{subject_line(cert), std::move(key_id), rfc3339(X509_get0_notAfter(cert))};
}

Result<std::string> pem_of(X509* cert, std::string_view context) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return openssl_failed(context, "write the certificate");
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(bio.get(), &memory);
  return std::string(memory->data, memory->length);
}

Result<void> check_names(std::string_view common_name, int days, std::string_view context) {
  if (common_name.empty()) return refuse(context, "a certificate needs a name (its common name)");
  if (common_name.size() > 64) return refuse(context, "a common name is at most 64 characters");
  if (days < 1 || days > kMaxDays) return refuse(context, "a certificate is valid for 1 to 36500 days");
  return {};
}

// Callers run this before any key is created or read, so a taken output path is reported while
// there is still nothing to undo.
Result<void> check_new(std::string_view path, std::string_view context) {
  if (lstat_path(std::string(path)))
    return fail(KestrumError::io(context, codec::display_name(path) + " already exists; refusing to overwrite it"));
  return {};
}

// The Ed25519 key of a signing key file, as OpenSSL holds it.
Result<Pkey> signing_pkey(std::string_view path, keys::Passphrase passphrase) {
  crypto::Ed25519Seed seed{};
  // Declared before the key is read, so the seed is wiped on every way out, including a failed
  // read. OpenSSL keeps its own copy of the key, so wiping the seed does not affect the returned
  // one.
  struct Wipe {
    crypto::Ed25519Seed& seed;
    ~Wipe() { crypto::wipe_secret(seed.data(), seed.size()); }
  } wipe{seed};
  auto read = keys::read_signing_key(path, seed, passphrase);
  if (!read) return fail(std::move(read.error()));
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return openssl_failed(kIssueContext, "load the root key");
  return key;
}

// Reads at most a fixed buffer's worth and parses the first PEM certificate found in it. Failures
// to open, read or parse all become validation errors that name the file.
Result<Cert> read_certificate(std::string_view path, std::string_view context) {
  const std::string shown = codec::display_name(path);
  auto file = open_regular_file(std::string(path), FinalLink::Follow);
  if (!file) return refuse(context, "cannot read certificate " + shown + ": " + file.error().text);
  std::string text(64 << 10, '\0');
  size_t size = 0;
  for (;;) {
    auto n = read_some(*file, reinterpret_cast<uint8_t*>(text.data()) + size, text.size() - size);
    if (!n) return refuse(context, "cannot read certificate " + shown + ": " + n.error().text);
    if (*n == 0) break;
    size += *n;
    // A full buffer ends the loop, since a further read would have no room and its zero count
    // would look like the end of the file. The largest file accepted is therefore 65535 bytes.
    if (size == text.size()) return refuse(context, shown + " is not a certificate (larger than 64 KiB)");
  }
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(size)));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed parse leaves entries in OpenSSL's queue; they are dropped here because the message
  // below replaces them.
  ERR_clear_error();
  if (!cert) return refuse(context, shown + " is not a PEM certificate");
  return cert;
}

}  // namespace

Result<CertificateInfo> write_new_root(std::string_view key_path, std::string_view cert_path,
                                       std::string_view common_name, std::string_view organization, int days,
                                       keys::Passphrase passphrase) {
  if (auto names = check_names(common_name, days, kRootContext); !names) return fail(std::move(names.error()));
  if (auto fresh = check_new(cert_path, kRootContext); !fresh) return fail(std::move(fresh.error()));
  auto key_info = keys::write_new_key(key_path, passphrase);
  if (!key_info) return fail(std::move(key_info.error()));
  // Defined only once write_new_key has succeeded, so the files it deletes are the ones this call
  // created. From here on, failures have to return through it.
  auto undo = [&](KestrumError error) -> Result<CertificateInfo> {
    // A root key without its certificate is no root: neither is left.
    for (const std::string& path : {std::string(key_path), std::string(key_path) + ".pub"}) ::unlink(path.c_str());
    return fail(std::move(error));
  };
  // The key is read back from the file just written, with the same passphrase, so a root is only
  // certified if its stored key can be loaded again.
  auto key = signing_pkey(key_path, passphrase);
  if (!key) return undo(std::move(key.error()));
  Cert cert = new_certificate(days);
  Name name = name_of(common_name, organization);
  // Subject and issuer are the same name, as a self-signed certificate requires. The public key
  // must be set before the extensions, because the subject key identifier is a hash of it.
  if (!cert || !name || X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 || X509_set_pubkey(cert.get(), key->get()) != 1)
    return undo(KestrumError::runtime(kRootContext, "OpenSSL could not make the certificate"));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject. The authority key identifier is
  // therefore copied from this certificate's own subject key identifier, which has to be added
  // first.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      !add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), key->get(), nullptr) == 0) {
    ERR_clear_error();
    return undo(KestrumError::runtime(kRootContext, "OpenSSL could not sign the certificate"));
  }
  auto pem = pem_of(cert.get(), kRootContext);
  if (!pem) return undo(std::move(pem.error()));
  // The certificate is written only when complete and signed. It holds no secret, hence the
  // world-readable mode.
  if (auto w = write_new_file(cert_path, as_bytes(*pem), 0644, kRootContext); !w) return undo(std::move(w.error()));
  return info_of(cert.get(), key_info->key_id);
}

Result<CertificateInfo> issue_certificate(std::string_view root_cert_path, std::string_view root_key_path,
                                          keys::Passphrase passphrase, std::string_view key_id,
                                          std::string_view common_name, int days, std::string_view out_path) {
  if (auto names = check_names(common_name, days, kIssueContext); !names) return fail(std::move(names.error()));
  // The key id is the raw 32-byte public key in hex, so decoding it gives all that is needed of
  // the release key.
  auto public_key = codec::hex_decode_exact<32>(key_id);
  if (!public_key) return refuse(kIssueContext, "the key to certify must be a key id (64 hex digits)");
  if (auto fresh = check_new(out_path, kIssueContext); !fresh) return fail(std::move(fresh.error()));
  auto root = read_certificate(root_cert_path, kIssueContext);
  if (!root) return fail(std::move(root.error()));
  auto root_key = signing_pkey(root_key_path, passphrase);
  if (!root_key) return fail(std::move(root_key.error()));
  const std::string root_shown = codec::display_name(root_cert_path);
  // Without this check a mismatched key would still sign, and the result would name the root as
  // issuer but fail verification against it.
  if (X509_check_private_key(root->get(), root_key->get()) != 1) {
    ERR_clear_error();
    return refuse(kIssueContext, codec::display_name(root_key_path) + " is not the key of " + root_shown);
  }
  if (X509_check_ca(root->get()) == 0) return refuse(kIssueContext, root_shown + " is not a CA certificate");
  // A null second argument means the current time. OpenSSL returns 0 when it cannot interpret the
  // date, so `<= 0` refuses an unreadable expiry as well as a past one.
  if (X509_cmp_time(X509_get0_notAfter(root->get()), nullptr) <= 0)
    return refuse(kIssueContext, root_shown + " has expired");
  Pkey subject_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key->data(), public_key->size()));
  Cert cert = new_certificate(days);
  Name name = name_of(common_name, "");
  // The issuer name is taken from the root's subject, not rebuilt from text, because validators
  // find the issuer by matching these two names.
  if (!subject_key || !cert || !name || X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(root->get())) != 1 ||
      X509_set_pubkey(cert.get(), subject_key.get()) != 1)
    return openssl_failed(kIssueContext, "make the certificate");
  // Never valid beyond its issuer.
  if (ASN1_TIME_compare(X509_get0_notAfter(cert.get()), X509_get0_notAfter(root->get())) > 0 &&
      X509_set1_notAfter(cert.get(), X509_get0_notAfter(root->get())) != 1)
    return openssl_failed(kIssueContext, "set the certificate's validity");
  // Here the issuer is the root and the subject is the new certificate. "keyid:always" copies the
  // root's subject key identifier and fails if the root has none, so such a root cannot issue.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, root->get(), cert.get(), nullptr, nullptr, 0);
  if (!add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") ||
      !add_extension(cert.get(), &ctx, NID_ext_key_usage, "emailProtection") ||
      !add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      !add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), root_key->get(), nullptr) == 0)
    return openssl_failed(kIssueContext, "sign the certificate");
  auto pem = pem_of(cert.get(), kIssueContext);
  if (!pem) return fail(std::move(pem.error()));
  if (auto w = write_new_file(out_path, as_bytes(*pem), 0644, kIssueContext); !w) return fail(std::move(w.error()));
  // The id is encoded again from the decoded bytes, so the result has the usual spelling however
  // the argument was written.
  return info_of(cert.get(), codec::hex_encode(*public_key));
}

}  // namespace kestrum::credentials
