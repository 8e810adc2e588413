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
// until the hand-over from it (or for good), in time and in versions: a hand-over takes
// effect from its `effective_from` version, so the key handed over to signs that version
// and later ones, the key handing over only earlier ones.
struct KeyPeriod {
  std::string key_id;
  std::optional<codec::Instant> from;
  std::optional<codec::Instant> until;
  bool retired = false;  // the period ended with no successor
  std::string from_text;  // the hand-over's time, as it was written (empty for the pinned key)
  std::optional<std::string> from_version;   // the first version the key signs
  std::optional<std::string> until_version;  // the first version it no longer signs
};

// The keys of the line `dataset_id` from `pinned_key` on, following `handovers` (in the
// order they were made). Hand-overs made before the pinned key signed the line are
// passed over; every one after must be of this line, from the key the chain has reached,
// signed by that key, later than the one before and taking effect from a later version.
// A failure says which and why.
Result<std::vector<KeyPeriod>> follow_handovers(std::string_view pinned_key, std::string_view dataset_id,
                                                const std::vector<KeyHandover>& handovers);

// Why a release of version `version` signed by `key_id` and issued at `issued_at` is not
// the line's, or nothing when it is.
std::optional<std::string> release_key_problem(const std::vector<KeyPeriod>& periods, std::string_view key_id,
                                               std::string_view issued_at, std::string_view version);

// Why a release of `dataset_id` version `version` cannot continue the release whose
// publish envelope is `previous`: another dataset, or a version that is not later.
std::optional<std::string> continuation_problem(const envelope::PublishEnvelope& previous,
                                                std::string_view dataset_id, std::string_view version);

// The hand-over of the line of the release `latest` (its publish envelope; the line's
// hand-overs so far are `line`) signed with the key of `signing_key_hex`, which must be
// the key that signed `latest`: to `to_key_id` (none: retired), taking effect from
// version `effective_from`, which must be later than `latest`'s, at `handed_over_at`,
// which must be later than `latest` was issued. The line with it must still be one that
// can be followed. Validation errors under "sign key handover".
Result<KeyHandover> hand_over(const envelope::PublishEnvelope& latest, const std::vector<KeyHandover>& line,
                              std::string_view signing_key_hex, std::optional<std::string_view> to_key_id,
                              std::string_view effective_from, std::string_view handed_over_at);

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

// The line of a release of `dataset_id` version `version` signed by `key_id` at
// `issued_at` that continues the release of `previous` (its publish envelope): it must
// be of the same dataset and a later version, and `handovers` followed from the line's
// first key must reach the previous release's key at its time and version and this key
// at this time and version (Validation errors under "continue release line").
Result<KeyLine> continue_key_line(const envelope::PublishEnvelope& previous, std::vector<KeyHandover> handovers,
                                  std::string_view dataset_id, std::string_view version, std::string_view key_id,
                                  std::string_view issued_at);

// What a pinned key vouches for: the log root of a checkpoint manifest signed by a key the
// line's hand-overs reach from the pinned key, at a time (the signature's) and for a
// version within that key's period; the key that signed, and the hand-overs followed to
// reach it.
struct Vouched {
  Hash32 root{};
  std::string signed_by;
  std::vector<const KeyHandover*> followed;
};

// What `pinned_key` vouches for in the checkpoint of release `version` of the line
// `dataset_id`. Sets `trust` (Passed or Failed) and adds the reasons of a failure.
std::optional<Vouched> vouched_root(const checkpoint::CheckpointManifest& manifest, std::string_view dataset_id,
                                    std::string_view version, std::string_view pinned_key,
                                    const std::vector<KeyHandover>& handovers,
                                    verification::VerificationState& trust, std::vector<std::string>& reasons);

// The hand-overs followed from the pinned key to the key `signed_by` (the line of keys
// `periods` is), as the report shows them.
std::vector<const KeyHandover*> handovers_to(const std::vector<KeyHandover>& handovers, std::string_view pinned_key,
                                             std::string_view signed_by);

}  // namespace kestrum::release
