/*
 * Signs the records by which one signing key passes a release line to the next, or retires it, and
 * decides from a chain of them which key may sign which release. follow_handovers turns the chain,
 * starting from a pinned key, into a list of key periods, and release_key_problem tests a key,
 * time and version against that list. Both hand_over and continue_key_line replay the chain
 * through these two before they accept anything new, and vouched_root does the same to judge a
 * checkpoint's signatures. Problems come back as text in an error, an optional string or the
 * caller's reasons, and an empty optional string means that the check passed.
 */
#include "release/key_handover.hpp"

#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "release/versions.hpp"

namespace kestrum::release {

namespace {

constexpr std::string_view kSignContext = "sign key handover";

bool is_key_id(std::string_view text) { return codec::is_lower_hex(text, 64); }

// Text that is not 64 lower-case hex digits is never echoed, since a hand-over's from_key_id
// reaches the messages before its signature has been checked.
std::string key_text(std::string_view key) {
  return is_key_id(key) ? std::string(key) : std::string("(not a key id)");
}

}  // namespace

Result<KeyHandover> sign_handover(std::string_view dataset_id, std::string_view signing_key_hex,
                                  std::optional<std::string_view> to_key_id, std::string_view effective_from,
                                  std::string_view handed_over_at) {
  auto invalid = [](std::string message) { return fail(KestrumError::validation(kSignContext, std::move(message))); };
  auto from = envelope::key_id_from_signing_key_hex(signing_key_hex);
  if (!from) return fail(std::move(from.error()));
  if (!codec::is_rfc3339(handed_over_at)) return invalid("handed_over_at must be valid RFC3339");
  // No successor at all is valid: the record then retires the key, and follow_handovers lets
  // nothing come after it.
  if (to_key_id && !is_key_id(*to_key_id)) return invalid("the successor must be a key id (64 lower-case hex digits)");
  if (to_key_id && *to_key_id == *from) return invalid("a key cannot hand the line over to itself");
  if (dataset_id.empty() || effective_from.empty()) return invalid("dataset_id and effective_from must not be empty");
  KeyHandover handover{std::string(kHandoverType),
                       std::string(dataset_id),
                       *from,
                       to_key_id ? std::optional<std::string>(*to_key_id) : std::nullopt,
                       std::string(effective_from),
                       std::string(handed_over_at),
                       {envelope::Attestation{*from, *from, "", std::string(handed_over_at)}}};
  // The payload is taken while the record holds an attestation that is not yet signed. The signed
  // one then replaces the whole list, because follow_handovers accepts a record only with exactly
  // one attestation.
  const std::string payload = envelope::canonical_attestation_payload(handover);
  auto signed_by = envelope::make_attestation(*from, signing_key_hex, handed_over_at, as_bytes(payload));
  if (!signed_by) return fail(std::move(signed_by.error()));
  handover.attestations = {std::move(*signed_by)};
  return handover;
}

// Walks the records in the order given, without sorting, and keeps the last period as the current
// one. Each record closes that period and, if it names a successor, opens the next at the same
// instant and version. With A pinned and a record from A to B at time T from version 2.0.0, A ends
// at T and 2.0.0 and B starts there. The first record that breaks a rule fails the whole chain,
// named by its position counted from 1.
Result<std::vector<KeyPeriod>> follow_handovers(std::string_view pinned_key, std::string_view dataset_id,
                                                const std::vector<KeyHandover>& handovers) {
  constexpr std::string_view kContext = "follow key handovers";
  auto refused = [&](size_t i, std::string why) {
    return fail(KestrumError::validation(kContext, "hand-over " + std::to_string(i + 1) + " " + std::move(why)));
  };
  // The pinned key's period starts with no bounds on either side, so its first hand-over has no
  // earlier time or version to be compared with.
  std::vector<KeyPeriod> periods{{std::string(pinned_key), std::nullopt, std::nullopt, false, "", std::nullopt,
                                  std::nullopt}};
  // Hand-overs before the pinned key's own are the history of keys the customer does
  // not trust: passed over.
  size_t start = handovers.size();
  for (size_t i = 0; i < handovers.size(); ++i)
    if (handovers[i].from_key_id == pinned_key) {
      start = i;
      break;
    }
  for (size_t i = start; i < handovers.size(); ++i) {
    const KeyHandover& h = handovers[i];
    // This reference is into periods, so it must not be used after the push_back that ends the
    // loop body, which may reallocate the vector.
    KeyPeriod& current = periods.back();
    if (current.retired) return refused(i, "follows the retirement of key " + current.key_id + ", which ended the line");
    if (h.handover_type != kHandoverType) return refused(i, "is not a " + std::string(kHandoverType) + " record");
    if (h.dataset_id != dataset_id) return refused(i, "is for another release line than " + std::string(dataset_id));
    if (h.from_key_id != current.key_id)
      return refused(i, "is from key " + key_text(h.from_key_id) + ", but the line's key then was " + current.key_id);
    auto at = codec::rfc3339_instant(h.handed_over_at);
    if (!at) return refused(i, "has a time that is not RFC 3339");
    // Times and versions must both rise strictly from one record to the next; otherwise a key's
    // period would be empty or run backwards.
    if (current.from && *at <= *current.from) return refused(i, "is not later than the hand-over before it");
    if (h.effective_from.empty()) return refused(i, "names no version it takes effect from");
    if (current.from_version && compare_versions(h.effective_from, *current.from_version) <= 0)
      return refused(i, "takes effect from version " + codec::display_name(h.effective_from) +
                            ", not later than the hand-over before it (from version " +
                            codec::display_name(*current.from_version) + ")");
    const std::string payload = envelope::canonical_attestation_payload(h);
    // The key id is compared as well as the signature: a record correctly signed by some other
    // key, the successor included, must not move the line.
    if (h.attestations.size() != 1 || h.attestations[0].key_id != current.key_id ||
        !envelope::verify_attestation(h.attestations[0], as_bytes(payload)))
      return refused(i, "is not signed by key " + current.key_id);
    if (h.to_key_id && !is_key_id(*h.to_key_id)) return refused(i, "names a successor that is not a key id");
    current.until = *at;
    current.until_version = h.effective_from;
    if (!h.to_key_id) {
      // The retired key stays the last period, so a further record, whoever it is from, meets the
      // check at the top of the loop and is refused.
      current.retired = true;
      continue;
    }
    // Each key gets one period at most, which lets release_key_problem look a period up by key id
    // alone. The current key is in the list too, so a record naming its own key as successor is
    // refused here.
    for (const auto& p : periods)
      if (p.key_id == *h.to_key_id) return refused(i, "hands the line back to key " + p.key_id + ", which signed it before");
    periods.push_back({*h.to_key_id, *at, std::nullopt, false, h.handed_over_at, h.effective_from, std::nullopt});
  }
  return periods;
}

// Returns the first reason why the key may not have signed this release, or nothing when it may.
// The time and the version must both fall in the key's period; one of them is not enough.
std::optional<std::string> release_key_problem(const std::vector<KeyPeriod>& periods, std::string_view key_id,
                                               std::string_view issued_at, std::string_view version) {
  const KeyPeriod* period = nullptr;
  for (const auto& p : periods)
    if (p.key_id == key_id) period = &p;
  if (!period)
    return "the release is signed by key " + key_text(key_id) + ", which the hand-overs from the pinned key " +
           periods.front().key_id + " do not reach";
  auto at = codec::rfc3339_instant(issued_at);
  if (!at) return "the release's issued_at is not RFC 3339";
  if (period->from && *at < *period->from)
    return "the release was issued before key " + period->key_id + " took the line over";
  // Periods include their start and exclude their end, so a release issued at the very instant of
  // a hand-over belongs to the successor.
  if (period->until && *at >= *period->until)
    return std::string("the release was issued after key ") + period->key_id +
           (period->retired ? " was retired" : " handed the line over");
  const std::string shown = codec::display_name(version);
  if (period->from_version && compare_versions(version, *period->from_version) < 0)
    return "the release is version " + shown + ", before key " + period->key_id + " took the line over (from version " +
           codec::display_name(*period->from_version) + ")";
  // Versions follow the same rule: after a hand-over from 2.0.0, that version is refused for the
  // old key and accepted for the new one.
  if (period->until_version && compare_versions(version, *period->until_version) >= 0)
    return "the release is version " + shown + ", but key " + period->key_id +
           (period->retired ? " was retired" : " handed the line over") + " from version " +
           codec::display_name(*period->until_version);
  return std::nullopt;
}

std::optional<std::string> continuation_problem(const envelope::PublishEnvelope& previous,
                                                std::string_view dataset_id, std::string_view version) {
  if (previous.dataset_id != dataset_id)
    return "the previous release is of dataset " + codec::display_name(previous.dataset_id) + ", not " +
           codec::display_name(dataset_id) + ": a release continues its own dataset's line";
  // An equal version is refused as well, so a line cannot publish the same version twice in a row.
  if (compare_versions(version, previous.dataset_version) <= 0)
    return "version " + codec::display_name(version) + " is not later than the previous release's version " +
           codec::display_name(previous.dataset_version);
  return std::nullopt;
}

// Signs a hand-over that follows the latest release, and returns it only if the line extended by
// it can still be followed and still covers that release.
Result<KeyHandover> hand_over(const envelope::PublishEnvelope& latest, const std::vector<KeyHandover>& line,
                              std::string_view signing_key_hex, std::optional<std::string_view> to_key_id,
                              std::string_view effective_from, std::string_view handed_over_at) {
  auto invalid = [](std::string message) { return fail(KestrumError::validation(kSignContext, std::move(message))); };
  auto key_id = envelope::key_id_from_signing_key_hex(signing_key_hex);
  if (!key_id) return fail(std::move(key_id.error()));
  if (*key_id != latest.key_id)
    return invalid("the release is signed by key " + latest.key_id + ", not by this key (" + *key_id +
                   "): only the key that signs the line can hand it over");
  if (effective_from.empty()) return invalid("say from which version the hand-over takes effect");
  if (compare_versions(effective_from, latest.dataset_version) <= 0)
    return invalid("the hand-over takes effect from version " + codec::display_name(effective_from) +
                   ", which is not later than the release it follows (version " +
                   codec::display_name(latest.dataset_version) + ")");
  auto at = codec::rfc3339_instant(handed_over_at);
  auto issued = codec::rfc3339_instant(latest.issued_at);
  // A time that does not parse is let through here and refused further on: handed_over_at by
  // sign_handover, the release's issued_at by release_key_problem.
  if (at && issued && *at <= *issued)
    return invalid("the hand-over's time " + std::string(handed_over_at) +
                   " is not later than the release it follows (issued at " + latest.issued_at + ")");
  auto handover = sign_handover(latest.dataset_id, signing_key_hex, to_key_id, effective_from, handed_over_at);
  if (!handover) return fail(std::move(handover.error()));
  // The line with the new hand-over must still be one a customer can follow.
  std::vector<KeyHandover> extended = line;
  extended.push_back(*handover);
  // Following starts at the line's oldest key, so every existing record is checked again and none
  // is passed over as earlier history. With an empty line this is the key signing now.
  const std::string first = extended.front().from_key_id;
  auto periods = follow_handovers(first, latest.dataset_id, extended);
  if (!periods) return invalid(periods.error().messages().front());
  if (auto problem = release_key_problem(*periods, latest.key_id, latest.issued_at, latest.dataset_version))
    return invalid("the release it follows is not the line's: " + *problem);
  return handover;
}

// Checks that a new release may follow the previous one. The previous release must fit the line
// first, then the new release's key, time and version are tested against the same periods.
Result<KeyLine> continue_key_line(const envelope::PublishEnvelope& previous, std::vector<KeyHandover> handovers,
                                  std::string_view dataset_id, std::string_view version, std::string_view key_id,
                                  std::string_view issued_at) {
  constexpr std::string_view kContext = "continue release line";
  if (auto problem = continuation_problem(previous, dataset_id, version))
    return fail(KestrumError::validation(kContext, *problem));
  const std::string& previous_key = previous.key_id;
  const std::string first = handovers.empty() ? previous_key : handovers.front().from_key_id;
  auto periods = follow_handovers(first, previous.dataset_id, handovers);
  if (!periods) return fail(KestrumError::validation(kContext, periods.error().messages().front()));
  if (auto problem = release_key_problem(*periods, previous_key, previous.issued_at, previous.dataset_version))
    return fail(KestrumError::validation(kContext, "the previous release is not the line's: " + *problem));
  if (auto problem = release_key_problem(*periods, key_id, issued_at, version)) {
    // When the line still ends, open, at the previous key and another key signs, the missing step
    // is a hand-over, so the error says how to make one instead of reporting an unreachable key.
    if (key_id != previous_key && !periods->back().retired && periods->back().key_id == previous_key)
      return fail(KestrumError::validation(kContext, "the previous release is signed by key " + previous_key +
                                                         ", and no hand-over from it names key " +
                                                         std::string(key_id) + ": sign one with kestrum handover"));
    return fail(KestrumError::validation(kContext, *problem));
  }
  KeyLine line{std::move(handovers), {std::string(key_id)}};
  // After a change of key the previous release's key stays allowed beside the new one; without a
  // change the list holds a single key.
  if (key_id != previous_key) line.allowed_keys.push_back(previous_key);
  return line;
}

// Picks the records that lead from the pinned key to the signer. For Z to A, A to B and B to C
// with A pinned and B signing, only A to B is returned. The result is empty both when the two keys
// are equal and when the signer is not reached. It checks no signatures, so the chain must already
// have passed follow_handovers, and the pointers are valid only as long as the caller's vector.
std::vector<const KeyHandover*> handovers_to(const std::vector<KeyHandover>& handovers, std::string_view pinned_key,
                                             std::string_view signed_by) {
  std::vector<const KeyHandover*> followed;
  std::string reached(pinned_key);
  for (const auto& h : handovers) {
    if (reached == signed_by) break;
    if (h.from_key_id != reached || !h.to_key_id) continue;
    followed.push_back(&h);
    reached = *h.to_key_id;
  }
  if (reached != signed_by) followed.clear();
  return followed;
}

std::optional<Vouched> vouched_root(const checkpoint::CheckpointManifest& manifest, std::string_view dataset_id,
                                    std::string_view version, std::string_view pinned_key,
                                    const std::vector<KeyHandover>& handovers,
                                    verification::VerificationState& trust, std::vector<std::string>& reasons) {
  using verification::VerificationState;
  // Failure is set before anything is checked, so every early return leaves it in place; only the
  // accepting branch changes it to Passed.
  trust = VerificationState::Failed;
  auto periods = follow_handovers(pinned_key, dataset_id, handovers);
  if (!periods) {
    reasons.push_back(periods.error().messages().front());
    return std::nullopt;
  }
  const std::string payload = checkpoint::canonical_checkpoint_manifest_payload_bytes(manifest);
  std::optional<std::string> problem;
  for (const auto& entry : manifest.checkpoint_signature_bundle) {
    auto attestation = json::from_json<envelope::Attestation>("checkpoint signature", entry);
    // An entry that does not parse or verify is skipped without a reason, so one bad signature
    // does not hide a good one later in the bundle.
    if (!attestation || !envelope::verify_attestation(*attestation, as_bytes(payload))) continue;
    // The signature's own signed_at serves as the issue time here, so it has to lie within the
    // signing key's period.
    auto why = release_key_problem(*periods, attestation->key_id, attestation->signed_at, version);
    if (why) {
      // Only the last refusal is kept, and it is reported only if no later signature is accepted.
      problem = std::move(why);
      continue;
    }
    auto root = codec::parse_hash32_hex(manifest.checkpoint_log_root_hash);
    if (!root) break;
    trust = VerificationState::Passed;
    return Vouched{*root, attestation->key_id, handovers_to(handovers, pinned_key, attestation->key_id)};
  }
  reasons.push_back(problem.value_or("the release's checkpoint carries no valid signature by a key the pinned key " +
                                     std::string(pinned_key) + " reaches"));
  return std::nullopt;
}

}  // namespace kestrum::release
