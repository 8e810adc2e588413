// Verification of a signed publish envelope into a report of per-aspect states.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "envelope/models.hpp"
#include "error.hpp"
#include "json/fields.hpp"
#include "envelope/trust.hpp"

namespace kestrum {

namespace verification {

enum class VerificationMode { Sampled, Full };
// NotEvaluated is kept apart from Passed so that an aspect nobody checked is not read as a
// success.
enum class VerificationState { Passed, Failed, NotEvaluated };

}  // namespace verification

// The verification namespace is closed around these specializations because they must be declared
// in a namespace that encloses json, and verification does not.
template <>
struct json::EnumNames<verification::VerificationMode> {
  // Entries follow the enumerator order, with "sampled" at 0 like Sampled, so reorder both
  // together. The words are the ones parse_verification_mode accepts.
  static constexpr std::array<std::string_view, 2> names = {"sampled", "full"};
};
template <>
struct json::EnumNames<verification::VerificationState> {
  static constexpr std::array<std::string_view, 3> names = {"Passed", "Failed", "NotEvaluated"};
};

namespace verification {

// Holds one state per aspect and no combined verdict, so the reader has to weigh the states. Each
// starts as NotEvaluated, which leaves a check that did not run visible in the report.
struct VerificationReport {
  VerificationMode mode = VerificationMode::Sampled;
  VerificationState signature_state = VerificationState::NotEvaluated;
  VerificationState trust_state = VerificationState::NotEvaluated;
  VerificationState binding_state = VerificationState::NotEvaluated;
  VerificationState reproducibility_state = VerificationState::NotEvaluated;
  VerificationState lineage_state = VerificationState::NotEvaluated;
  VerificationState c2pa_interop_state = VerificationState::NotEvaluated;
  // verify_publish_envelope does not set this state or proof_log_state, so both keep their default
  // in its reports.
  VerificationState storage_state = VerificationState::NotEvaluated;
  VerificationState proof_log_state = VerificationState::NotEvaluated;
  // Shared by all aspects: structural messages come first, prefixed with "invalid envelope: ",
  // then signature, trust, reproducibility, lineage and C2PA reasons.
  std::vector<std::string> reasons;

  static constexpr std::string_view json_name = "VerificationReport";
  static constexpr auto json_fields() {
    using R = VerificationReport;
    using json::field;
    return std::tuple{field("mode", &R::mode),
                      field("signature_state", &R::signature_state),
                      field("trust_state", &R::trust_state),
                      field("binding_state", &R::binding_state),
                      field("reproducibility_state", &R::reproducibility_state),
                      field("lineage_state", &R::lineage_state),
                      field("c2pa_interop_state", &R::c2pa_interop_state),
                      field("storage_state", &R::storage_state),
                      field("proof_log_state", &R::proof_log_state),
                      field("reasons", &R::reasons)};
  }
};

// "sampled" or "full", exactly (context "parse verification mode").
Result<VerificationMode> parse_verification_mode(std::string_view text);

// Every finding becomes a state and a reason; never fails.
VerificationReport verify_publish_envelope(const envelope::PublishEnvelope& envelope, VerificationMode mode,
                                           const trust::TrustPolicy& policy);

}  // namespace verification
}  // namespace kestrum
