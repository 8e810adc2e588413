// Key files that say what they are. A signing key is kept as PKCS#8 PEM ("PRIVATE KEY",
// readable by its owner only) and its public key as SubjectPublicKeyInfo PEM ("PUBLIC
// KEY", beside it as NAME.pub): what OpenSSL, `cryptography` and securesystemslib read
// and write. Files of the earlier form, 64 hex digits (a seed, or a key id in NAME.pub),
// are still read where their role is plain: NAME.pub is public; a file whose NAME.pub
// holds its own key id is secret; otherwise a file only its owner can read is taken for
// a secret and any other for a public key. A secret is never taken for a public key nor
// the other way round, and no message ever shows a secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "crypto/ed25519.hpp"
#include "error.hpp"
#include "json/fields.hpp"

namespace kestrum::keys {

// What a key file holds, as it may be shown: never the secret.
struct KeyInfo {
  std::string kind;    // "secret" or "public"
  std::string key_id;  // the public key, hex
  std::string format;  // "PKCS#8 PEM", "SubjectPublicKeyInfo PEM", "hex seed", "hex key id"

  static constexpr std::string_view json_name = "KeyInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::field("kind", &KeyInfo::kind), json::field("key_id", &KeyInfo::key_id),
                      json::field("format", &KeyInfo::format)};
  }
};

// The passphrase of an encrypted key, as it was given (never shown, never kept).
using Passphrase = std::optional<std::string_view>;

// The signing key in the key file `path` (which only its owner may read): its seed goes
// to `seed`, which the caller wipes. An encrypted key (PKCS#8, as OpenSSL encrypts it) is
// read with `passphrase`. Validation errors under "read key file" name the file and what
// is wrong: a public key given, a file others can read, a damaged file, a key of another
// algorithm, an encrypted key without its passphrase or with a wrong one.
Result<KeyInfo> read_signing_key(std::string_view path, crypto::Ed25519Seed& seed,
                                 Passphrase passphrase = std::nullopt);

// The signing key in `text` (PEM or 64 hex digits) held by `source` (an environment
// variable), as read_signing_key reads a file.
Result<KeyInfo> signing_key_from_text(std::string_view text, std::string_view source, crypto::Ed25519Seed& seed,
                                      Passphrase passphrase = std::nullopt);

// The public key in the key file `path`; a secret key given is refused without being
// read further than its kind.
Result<KeyInfo> read_public_key(std::string_view path);

// A new signing key, written as `path` (PKCS#8 PEM, mode 600; with a passphrase,
// encrypted as OpenSSL encrypts PKCS#8: PBKDF2 with HMAC-SHA256 and AES-256-CBC) and
// `path`.pub (SubjectPublicKeyInfo PEM, mode 644), both new files that appear whole;
// neither is written when either exists.
Result<KeyInfo> write_new_key(std::string_view path, Passphrase passphrase = std::nullopt);

// The public key `key_id` (64 hex digits) written to the new file `path` as
// SubjectPublicKeyInfo PEM (mode 644), as keygen writes NAME.pub.
Result<void> write_public_key(std::string_view path, std::string_view key_id);

// What the key file `path` holds, as it may be shown: its kind, its format and its key
// id. An encrypted secret key's id comes from its passphrase, or else from the public key
// beside it (NAME.pub) when that holds one.
Result<KeyInfo> describe_key_file(std::string_view path, Passphrase passphrase = std::nullopt);

}  // namespace kestrum::keys
