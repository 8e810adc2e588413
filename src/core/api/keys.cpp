/*
 * Reads, creates and describes signing keys held in files, in text or on PKCS#11 tokens, and
 * returns them as hex, key ids or JSON. Functions that yield a secret read it into a local seed,
 * which one helper encodes and then wipes. The others return public details and leave the secret
 * out of their result.
 */
#include "api/keys.hpp"

#include "codec/hex.hpp"
#include "json/fields.hpp"
#include "keys/key_file.hpp"
#include "keys/pkcs11/token_key.hpp"
#include "keys/pkcs11/uri.hpp"
#include "keys/signer.hpp"

namespace kestrum::api {

namespace {

// The seed as hex for the functions that take a signing key as text; the seed itself is
// wiped here.
Result<std::string> as_hex(Result<keys::KeyInfo> info, crypto::Ed25519Seed& seed) {
  // The encoding must come before the wipe, or the hex would be that of a cleared buffer. On
  // failure nothing is encoded.
  std::string hex = info ? codec::hex_encode(seed) : std::string();
  // Done before the error check, so a seed left partly filled by a failed read is cleared too.
  crypto::wipe_secret(seed.data(), seed.size());
  if (!info) return fail(std::move(info.error()));
  return hex;
}

}  // namespace

Result<std::string> signing_key_from_file(std::string_view path, std::optional<std::string_view> passphrase) {
  // The reader fills this seed while the arguments are evaluated; as_hex takes it by reference, so
  // it sees the filled value and wipes this very buffer.
  crypto::Ed25519Seed seed{};
  return as_hex(keys::read_signing_key(path, seed, passphrase), seed);
}

Result<std::string> signing_key_from_text(std::string_view text, std::string_view source,
                                          std::optional<std::string_view> passphrase) {
  crypto::Ed25519Seed seed{};
  return as_hex(keys::signing_key_from_text(text, source, seed, passphrase), seed);
}

Result<std::string> key_id_from_key_file(std::string_view path) {
  auto info = keys::read_public_key(path);
  if (!info) return fail(std::move(info.error()));
  return std::move(info->key_id);
}

Result<std::string> write_new_key(std::string_view path, std::optional<std::string_view> passphrase) {
  auto info = keys::write_new_key(path, passphrase);
  if (!info) return fail(std::move(info.error()));
  return std::move(info->key_id);
}

Result<std::string> key_file_info_json(std::string_view path, std::optional<std::string_view> passphrase) {
  // Token URIs are recognised before the path is treated as a file. The passphrase is not used on
  // this branch.
  if (keys::pkcs11::is_token_uri(path)) {
    auto key = keys::pkcs11::open_token_key(path);
    if (!key) return fail(std::move(key.error()));
    return json::to_json(keys::KeyInfo{"secret", (*key)->key_id(), keys::pkcs11::token_key_place(path)});
  }
  auto info = keys::describe_key_file(path, passphrase);
  if (!info) return fail(std::move(info.error()));
  return json::to_json(*info);
}

Result<std::string> generate_token_key(std::string_view uri) { return keys::pkcs11::generate_token_key(uri); }

Result<void> close_token_keys() {
  keys::pkcs11::close_token_keys();
  return {};
}

Result<void> write_public_key_file(std::string_view path, std::string_view key_id) {
  return keys::write_public_key(path, key_id);
}

Result<uint64_t> signatures_made() { return keys::signatures_made(); }

}  // namespace kestrum::api
