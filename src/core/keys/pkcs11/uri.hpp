// PKCS#11 URIs (RFC 7512) that name a signing key on a token:
//   pkcs11:token=Publisher;object=release-key?module-path=/usr/lib/softhsm/libsofthsm2.so&pin-source=file:/run/pin
// The module is loaded from `module-path` (else KESTRUM_PKCS11_MODULE) and the PIN read
// from `pin-source` (a file, else KESTRUM_PKCS11_PIN). A PIN is never taken from the URI
// itself (`pin-value`): a URI is given on command lines and shown in messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrum::keys::pkcs11 {

struct TokenUri {
  std::string text;  // as given, for messages (it holds no secret)
  // Which token: each attribute given must match the token's own.
  std::optional<std::string> token, manufacturer, serial, model;
  std::optional<unsigned long> slot_id;
  // Which key on it: its label and/or its id (bytes).
  std::optional<std::string> object, id;
  std::optional<std::string> module_path, pin_source;
};

// True when `text` is a PKCS#11 URI rather than a key file or a key.
bool is_token_uri(std::string_view text);

// The URI parsed: unknown or repeated attributes, bad percent-encoding, `pin-value`, an
// object type other than a private key, and a URI that names no key are refused.
Result<TokenUri> parse_token_uri(std::string_view text);

}  // namespace kestrum::keys::pkcs11
