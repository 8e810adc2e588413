// The module's envelope functions: key ids, the three signed envelope builders, and the
// verification of publish envelopes.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace kestrum::api {

Result<std::string> key_id_from_signing_key_hex(std::string_view signing_key_hex);
// Each builds, signs and validates its envelope and returns its canonical JSON.
Result<std::string> build_capture_envelope_json(std::string_view session_input_json, std::string_view messages_json,
                                                std::string_view signer_id, std::string_view signing_key_hex,
                                                std::string_view signed_at);
Result<std::string> build_transform_envelope_json(std::string_view transform_input_json, std::string_view signer_id,
                                                  std::string_view signing_key_hex, std::string_view signed_at);
Result<std::string> build_publish_envelope_json(std::string_view publish_input_json, std::string_view signer_id,
                                                std::string_view signing_key_hex, std::string_view signed_at);
// The verification report.
Result<std::string> verify_publish_envelope_json(std::string_view publish_envelope_json, std::string_view mode,
                                                 std::string_view trust_policy_json);

}  // namespace kestrum::api
