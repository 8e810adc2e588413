// What a check of a release says and what it rests on. A check is a table of areas, each
// Passed, Failed or NotEvaluated (and, when it was not evaluated, why, in words); it
// verifies only when no area failed and the areas that carry the verdict passed; and a
// verified check names what it was checked against: the log root the caller gave, or the
// key the caller pinned, the key that signed, and the hand-overs followed between them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "delivery/delivery_proofs.hpp"
#include "envelope/verification.hpp"
#include "hash32.hpp"
#include "json/fields.hpp"
#include "release/key_handover.hpp"

namespace kestrum::release {

// One line of a verification table: the area checked, its state, and for an area that
// was not evaluated, why.
struct StateRow {
  std::string name;
  verification::VerificationState state = verification::VerificationState::NotEvaluated;
  std::optional<std::string> note;

  static constexpr std::string_view json_name = "StateRow";
  static constexpr auto json_fields() {
    return std::tuple{json::field("name", &StateRow::name), json::field("state", &StateRow::state),
                      json::field_omitted_when_absent("note", &StateRow::note)};
  }
};

// A row of a table.
inline StateRow area(std::string_view name, verification::VerificationState state,
                     std::optional<std::string> note = std::nullopt) {
  return {std::string(name), state, std::move(note)};
}

// A hand-over followed from the pinned key towards the key that signed.
struct HandoverFollowed {
  std::string from_key_id;
  std::string to_key_id;
  std::string handed_over_at;
  std::string effective_from;

  static constexpr std::string_view json_name = "HandoverFollowed";
  static constexpr auto json_fields() {
    using H = HandoverFollowed;
    using json::field;
    return std::tuple{field("from_key_id", &H::from_key_id), field("to_key_id", &H::to_key_id),
                      field("handed_over_at", &H::handed_over_at), field("effective_from", &H::effective_from)};
  }
};

// What a check rested on. `given_root` is the log root the caller gave, `pinned_key` the
// key the caller pinned; `signed_by` the key whose signature over the checkpoint (or the
// statement) verified, reached from the pinned key through `handovers`; `log_root` the
// root the files were checked against. `text` says it in one line.
struct TrustBasis {
  std::optional<std::string> given_root;
  std::optional<std::string> pinned_key;
  std::optional<std::string> signed_by;
  std::vector<HandoverFollowed> handovers;
  std::optional<std::string> log_root;
  std::string text;

  static constexpr std::string_view json_name = "TrustBasis";
  static constexpr auto json_fields() {
    using T = TrustBasis;
    using json::field;
    return std::tuple{field("given_root", &T::given_root), field("pinned_key", &T::pinned_key),
                      field("signed_by", &T::signed_by),   field("handovers", &T::handovers),
                      field("log_root", &T::log_root),     field("text", &T::text)};
  }
};

// The one-line account of a basis ("signed by K2, handed over from your pinned key K1 on
// T (from version 4); log root R"); empty when a pinned key vouched for nothing.
std::string describe(const TrustBasis& basis);

// Whether a table verifies: no area failed, and every area `required` names passed.
bool verifies(const std::vector<StateRow>& rows, std::initializer_list<std::string_view> required);

// Fills in why each area left NotEvaluated was not evaluated, where the caller said
// nothing: the areas a delivery check never evaluates, a trust without a pinned key, a
// checkpoint without a trusted root, files not compared with an untrusted listing.
void explain_not_evaluated(std::vector<StateRow>& rows);

// The note of the files (or file) of a check whose release did not verify.
inline constexpr std::string_view kNotComparedNote =
    "not checked: the release did not verify, so nothing was compared with its listing";

// The rows of a publish envelope's verification report, in its order, with notes.
std::vector<StateRow> report_rows(const verification::VerificationReport& report);

// The rows of a delivery proof's check, in its order; its content area named
// `content_name` ("listing_state" where the content is a release's listing).
std::vector<StateRow> delivery_rows(const delivery::DeliveryProofVerificationReport& report,
                                    std::string_view content_name);

// The log root a check of a release trusts, from what the caller gave: a log root, a
// pinned key (the line's hand-overs followed from it to a key that signed the checkpoint
// of `dataset_id` version `version` in its period), or both, which must agree. `trust` is
// the trust area's state; a failure adds its reasons and leaves no root.
struct Trusted {
  std::optional<Hash32> root;
  verification::VerificationState trust = verification::VerificationState::NotEvaluated;
  TrustBasis basis;
};
Trusted resolve_trust(const checkpoint::CheckpointManifest& manifest, std::string_view dataset_id,
                      std::string_view version, const std::optional<Hash32>& given_root,
                      std::optional<std::string_view> pinned_key, const std::vector<KeyHandover>& handovers,
                      std::vector<std::string>& reasons);

}  // namespace kestrum::release
