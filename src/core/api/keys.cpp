#include "api/keys.hpp"

#include "codec/hex.hpp"
#include "json/fields.hpp"
#include "keys/key_file.hpp"

namespace kestrum::api {

namespace {

// The seed as hex for the functions that take a signing key as text; the seed itself is
// wiped here.
Result<std::string> as_hex(Result<keys::KeyInfo> info, crypto::Ed25519Seed& seed) {
  std::string hex = info ? codec::hex_encode(seed) : std::string();
  crypto::wipe_secret(seed.data(), seed.size());
  if (!info) return fail(std::move(info.error()));
  return hex;
}

}  // namespace

Result<std::string> signing_key_from_file(std::string_view path, std::optional<std::string_view> passphrase) {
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
  auto info = keys::describe_key_file(path, passphrase);
  if (!info) return fail(std::move(info.error()));
  return json::to_json(*info);
}

}  // namespace kestrum::api
