// Hand-overs of a release line from one key to the next: the key that has signed the
// line's releases so far signs a record naming the key that signs them from now on (or
// none: the key is retired and the line ends), the release it takes effect from, and
// when. A customer pins one key; the hand-overs, followed from it, say which keys signed
// the line when, and a release signed by any other key, or by a key after it was handed
// over or retired, is not the line's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "checkpoint/checkpoint.hpp"
#include "codec/rfc3339.hpp"
#include "envelope/attestation.hpp"
#include "envelope/models.hpp"
#include "envelope/verification.hpp"
#include "hash32.hpp"
#include "error.hpp"
#include "json/fields.hpp"

namespace kestrum::release {

inline constexpr std::string_view kHandoverType = "kestrum_key_handover_v1";

struct KeyHandover {
  std::string handover_type;
  std::string dataset_id;
  std::string from_key_id;
  std::optional<std::string> to_key_id;  // absent: the key is retired and the line ends
  std::string effective_from;            // the dataset version of the first release it governs
  std::string handed_over_at;            // RFC 3339
  std::vector<envelope::Attestation> attestations;

  static constexpr std::string_view json_name = "KeyHandover";
  static constexpr auto json_fields() {
    using H = KeyHandover;
    using json::field;
    return std::tuple{field("handover_type", &H::handover_type), field("dataset_id", &H::dataset_id),
                      field("from_key_id", &H::from_key_id),     field("to_key_id", &H::to_key_id),
                      field("effective_from", &H::effective_from), field("handed_over_at", &H::handed_over_at),
                      field("attestations", &H::attestations)};
  }
};

// The hand-over signed with the key whose seed is `signing_key_hex` (the key handing the
// line over); Validation errors under "sign key handover" for a time that is not RFC 3339,
// a successor that is not a key id, or a successor that is the key itself.
Result<KeyHandover> sign_handover(std::string_view dataset_id, std::string_view signing_key_hex,
                                  std::optional<std::string_view> to_key_id, std::string_view effective_from,
                                  std::string_view handed_over_at);

// When a key signed the line: from the hand-over to it (or always, for the pinned key)
// until the hand-over from it (or for good).
struct KeyPeriod {
  std::string key_id;
  std::optional<codec::Instant> from;
  std::optional<codec::Instant> until;
  bool retired = false;  // the period ended with no successor
};

// The keys of the line `dataset_id` from `pinned_key` on, following `handovers` (in the
// order they were made). Hand-overs made before the pinned key signed the line are
// passed over; every one after must be of this line, from the key the chain has reached,
// signed by that key, and later than the one before. A failure says which and why.
Result<std::vector<KeyPeriod>> follow_handovers(std::string_view pinned_key, std::string_view dataset_id,
                                                const std::vector<KeyHandover>& handovers);

// Why a release signed by `key_id` and issued at `issued_at` is not the line's, or
// nothing when it is.
std::optional<std::string> release_key_problem(const std::vector<KeyPeriod>& periods, std::string_view key_id,
                                               std::string_view issued_at);

// What a release continuing a line carries: the line's hand-overs, and the keys its
// bundle's trust policy allows (its own, and the previous release's when the line
// changed keys between them).
struct KeyLine {
  std::vector<KeyHandover> handovers;
  std::vector<std::string> allowed_keys;

  static constexpr std::string_view json_name = "KeyLine";
  static constexpr auto json_fields() {
    return std::tuple{json::field("handovers", &KeyLine::handovers),
                      json::field("allowed_keys", &KeyLine::allowed_keys)};
  }
};

// The line of a release signed by `key_id` at `issued_at` that continues the release of
// `previous` (its publish envelope): `handovers` followed from the line's first key must
// reach the previous release's key at its time and this key at this time (Validation
// errors under "continue release line").
Result<KeyLine> continue_key_line(const envelope::PublishEnvelope& previous, std::vector<KeyHandover> handovers,
                                  std::string_view key_id, std::string_view issued_at);

// The log root a pinned key vouches for: that of a checkpoint manifest signed by a key the
// line's hand-overs reach from `pinned_key`, at a time (the signature's) within that key's
// period. Sets `trust` (Passed or Failed) and adds the reasons of a failure.
std::optional<Hash32> vouched_root(const checkpoint::CheckpointManifest& manifest, std::string_view dataset_id,
                                   std::string_view pinned_key, const std::vector<KeyHandover>& handovers,
                                   verification::VerificationState& trust, std::vector<std::string>& reasons);

}  // namespace kestrum::release
