/*
 * Signs a byte string with the release key, but only after checking that it is at most 1 MiB and
 * begins as a COSE_Sign1 Sig_structure.
 */
#include "credentials/cose_signing.hpp"

#include <algorithm>

#include "envelope/attestation.hpp"

namespace kestrum::credentials {

namespace {

constexpr std::string_view kContext = "sign C2PA manifest";
// CBOR: an array of four items, then the text "Signature1".
constexpr uint8_t kSign1Prefix[] = {0x84, 0x6a, 'S', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e', '1'};

}  // namespace

Result<crypto::Ed25519Signature> sign_cose_structure(std::string_view signing_key, std::span<const uint8_t> to_sign) {
  if (to_sign.size() > kMaxSigStructureBytes)
    return fail(KestrumError::validation(kContext, "a COSE Sig_structure of more than 1 MiB is not signed"));
  // The length test must come first, because std::equal reads as many bytes of to_sign as the
  // prefix has, which is 12.
  if (to_sign.size() < sizeof kSign1Prefix || !std::equal(std::begin(kSign1Prefix), std::end(kSign1Prefix),
                                                          to_sign.begin()))
    return fail(KestrumError::validation(kContext, "only a COSE_Sign1 Sig_structure is signed this way"));
  // Decoded only now, so refused input never gets as far as the key.
  auto key = envelope::SigningKey::decode(signing_key);
  if (!key) return fail(std::move(key.error()));
  return key->sign(to_sign);
}

}  // namespace kestrum::credentials
