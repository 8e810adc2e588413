// The module's key functions: key files read in their role (a signing key, or a
// publisher's public key) and new keys written; no secret is ever in a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrum::api {

// The signing key (its seed, hex) in the key file `path`, which must be a secret key
// only its owner can read; an encrypted one is read with `passphrase`.
Result<std::string> signing_key_from_file(std::string_view path, std::optional<std::string_view> passphrase);

// The signing key (its seed, hex) in `text` (PEM or 64 hex digits) that `source` (an
// environment variable's name) held.
Result<std::string> signing_key_from_text(std::string_view text, std::string_view source,
                                          std::optional<std::string_view> passphrase);

// The key id of the public key in the key file `path`; a secret key is refused.
Result<std::string> key_id_from_key_file(std::string_view path);

// A new signing key written as `path` (PKCS#8 PEM, mode 600, encrypted with
// `passphrase` when given) and `path`.pub (SubjectPublicKeyInfo PEM); its key id.
Result<std::string> write_new_key(std::string_view path, std::optional<std::string_view> passphrase);

// What the key file `path` (or the token key a pkcs11: URI names) holds (JSON: kind,
// key_id, format), never its secret.
Result<std::string> key_file_info_json(std::string_view path, std::optional<std::string_view> passphrase);

// A new Ed25519 key made on the token a pkcs11: URI names; its key id.
Result<std::string> generate_token_key(std::string_view uri);

// Closes every token session this process opened.
Result<void> close_token_keys();

// The public key `key_id` written to the new file `path` (SubjectPublicKeyInfo PEM).
Result<void> write_public_key_file(std::string_view path, std::string_view key_id);

// How many signatures release keys have made in this process.
Result<uint64_t> signatures_made();

}  // namespace kestrum::api
