// Signing keys held by PKCS#11 tokens (HSMs, smart cards, SoftHSM): the private key
// never leaves the token, which signs with CKM_EDDSA. A key is opened at its first use
// (module loaded, session opened, user logged in) and kept for the process, so a command
// opens one session per key however many signatures it makes; close_token_keys closes
// them all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "keys/signer.hpp"

namespace kestrum::keys::pkcs11 {

// The token key `uri` names, opened once per process. Refusals (context "open token
// key") name the URI's part that failed: no module, a module that does not load, no
// such token, no PIN, a wrong or locked PIN, no such key, a key of another algorithm.
Result<std::shared_ptr<const Signer>> open_token_key(std::string_view uri);

// Where the key `uri` names lives, as shown: "PKCS#11 token key (token T, object O)".
std::string token_key_place(std::string_view uri);

// Closes every token session this process opened and unloads the modules.
void close_token_keys();

// A new Ed25519 key pair made on the token `uri` names, under its object label (and id):
// the private key is made sensitive and not extractable. Returns its key id. Refused
// when the token already holds an object with that label.
Result<std::string> generate_token_key(std::string_view uri);

}  // namespace kestrum::keys::pkcs11
