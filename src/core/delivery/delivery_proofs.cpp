/*
 * Assembles delivery proof packages and verifies them, collecting the problems found in a report
 * rather than ending at the first failed check. Verification parses the lineage envelopes once and
 * then runs the checks in a fixed order over one shared result, where each check sets its own
 * state and appends to the common list of reasons. The parsed envelopes, or their absence, feed
 * both the lineage and the signature check, so one unreadable envelope fails both. Content can be
 * checked from bytes or from a digest computed earlier. The strict entry point runs the same
 * checks and reduces the report to the verified bytes or a single error.
 */
#include "delivery/delivery_proofs.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "bao/range_package.hpp"
#include "codec/hex.hpp"
#include "codec/unicode.hpp"
#include "envelope/validation.hpp"
#include "delivery/ancestry.hpp"
#include "json/peek.hpp"

namespace kestrum::delivery {

namespace {

using envelope::Attestation;
using envelope::CaptureEnvelope;
using envelope::PublishEnvelope;
using envelope::TransformEnvelope;
using Reasons = std::vector<std::string>;

constexpr std::string_view kVerifyContext = "verify delivery proof package";

// --- lineage parsing -------------------------------------------------------------

template <class Envelope>
bool parse_typed(const std::string& text, std::string_view kind, std::vector<ParsedLineageEnvelope>& out,
                 Reasons& reasons) {
  // The parser's own error is dropped in favour of a fixed message that names only the envelope
  // kind. Validation afterwards is more detailed: all messages it returns for the envelope are
  // kept.
  auto parsed = json::from_json<Envelope>("parse lineage envelope", text);
  if (!parsed) {
    reasons.push_back("parse lineage envelope: invalid " + std::string(kind) + " envelope payload");
    return false;
  }
  envelope::Messages problems = envelope::validate(*parsed);
  if (!problems.empty()) {
    reasons.insert(reasons.end(), problems.begin(), problems.end());
    return false;
  }
  out.emplace_back(std::move(*parsed));
  return true;
}

// The parsed envelopes, or nothing (with the first problem's reasons appended).
std::optional<std::vector<ParsedLineageEnvelope>> parse_lineage_envelopes(const std::vector<std::string>& entries,
                                                                          Reasons& reasons) {
  // An empty list is a failure and not an empty success. Code further down relies on this: a
  // lineage that has a value holds at least one envelope.
  if (entries.empty()) {
    reasons.push_back("lineage_envelopes must not be empty");
    return std::nullopt;
  }
  std::vector<ParsedLineageEnvelope> parsed;
  for (const auto& text : entries) {
    // The type decides the record; the envelope is then read once, as that record.
    auto type = json::peek_member(text, "envelope_type");
    // Two failures are kept apart: no result means the entry could not be read as envelope JSON,
    // while a result without text means that envelope_type gave no usable string.
    if (!type) {
      reasons.push_back("parse lineage envelope: lineage_envelopes entries must be serialized envelope JSON");
      return std::nullopt;
    }
    if (!type->text) {
      reasons.push_back("parse lineage envelope: lineage envelope missing envelope_type");
      return std::nullopt;
    }
    bool ok;
    if (*type->text == CaptureEnvelope::kind) {
      ok = parse_typed<CaptureEnvelope>(text, CaptureEnvelope::kind, parsed, reasons);
    } else if (*type->text == TransformEnvelope::kind) {
      ok = parse_typed<TransformEnvelope>(text, TransformEnvelope::kind, parsed, reasons);
    } else if (*type->text == PublishEnvelope::kind) {
      ok = parse_typed<PublishEnvelope>(text, PublishEnvelope::kind, parsed, reasons);
    } else {
      reasons.push_back("parse lineage envelope: unsupported lineage envelope type");
      ok = false;
    }
    // The first bad entry discards the envelopes parsed so far. A shortened list would shift the
    // positions that later checks use to match envelopes with references and signatures.
    if (!ok) return std::nullopt;
  }
  return parsed;
}

std::string lineage_ref_of(const ParsedLineageEnvelope& e) {
  return std::visit([](const auto& env) { return envelope::lineage_ref(env); }, e);
}

// The lambda spells out its reference return type. With plain deduction it would return a copy of
// the vector, and this function would hand out a reference to a destroyed temporary. The result
// stays valid as long as the envelope does.
const std::vector<Attestation>& attestations_of(const ParsedLineageEnvelope& e) {
  return std::visit([](const auto& env) -> const std::vector<Attestation>& { return env.attestations; }, e);
}

std::string payload_of(const ParsedLineageEnvelope& e) {
  return std::visit([](const auto& env) { return envelope::canonical_attestation_payload(env); }, e);
}

// A capture envelope yields an empty view, which never equals "source_capture", so check_lineage
// asks no ancestor of it. For the other kinds the view points into the envelope and must not
// outlive it.
std::string_view start_mode_of(const ParsedLineageEnvelope& e) {
  if (auto* t = std::get_if<TransformEnvelope>(&e)) return t->provenance_start_mode;
  if (auto* p = std::get_if<PublishEnvelope>(&e)) return p->provenance_start_mode;
  return {};
}

// --- the steps ---------------------------------------------------------------------

void check_package(const DeliveryProofPackage& p, DeliveryProofVerificationReport& r) {
  // These checks only ever lower package_state. Passed is not written here, so a good package
  // keeps the state the report started with, and the strict entry point relies on that being
  // Passed.
  auto failed = [&](std::string reason) {
    r.reasons.push_back(std::move(reason));
    r.package_state = VerificationState::Failed;
  };
  if (p.proof_version != "1.0.0") failed("proof_version must be 1.0.0");
  if (codec::is_blank(p.artifact_id)) failed("artifact_id must not be empty");
  if (codec::is_blank(p.content_proof_type)) failed("content_proof_type must not be empty");
  if (p.verified_ranges.empty()) failed("verified_ranges must not be empty");
  // The builder runs the same two validations, but a package read from elsewhere has not been
  // through it, so they are repeated here.
  if (auto valid = content::validate_content_descriptor(p.content_descriptor); !valid) failed(valid.error().display());
  if (auto valid = checkpoint::validate_checkpoint_manifest(p.checkpoint_manifest); !valid)
    failed(valid.error().display());
}

void check_binding(const DeliveryProofPackage& p, DeliveryProofVerificationReport& r) {
  // The outcome is gathered in a flag and written once at the end, so each independent mismatch
  // gets its own reason.
  bool ok = true;
  auto failed = [&](std::string reason) {
    r.reasons.push_back(std::move(reason));
    ok = false;
  };
  const auto& d = p.content_descriptor;
  if (p.artifact_id != d.artifact_id) failed("artifact_id must match content_descriptor.artifact_id");
  envelope::Messages pair;
  envelope::validate_ref_hash_pair(pair, "outboard_ref", "outboard_hash", d.outboard_ref, d.outboard_hash);
  for (auto& m : pair) failed(std::move(m));

  // The loop counts matches instead of stopping at the first. With two entries for the artifact
  // the count is 2 and the check fails, yet the first entry is still compared below to report
  // further mismatches. With none, entry stays null and the comparisons are skipped.
  const checkpoint::CheckpointArtifact* entry = nullptr;
  size_t matches = 0;
  for (const auto& a : p.checkpoint_manifest.published_artifacts) {
    if (a.artifact_id != p.artifact_id) continue;
    if (!entry) entry = &a;
    ++matches;
  }
  if (matches != 1) failed("checkpoint_manifest must contain exactly one published_artifacts entry for artifact_id");
  if (entry) {
    if (entry->content_root_hash != d.content_root_hash)
      failed("published_artifact content_root_hash must match content_descriptor.content_root_hash");
    if (entry->media_type != d.media_type)
      failed("published_artifact media_type must match content_descriptor.media_type");
    // The message list is reused, so it has to be emptied first; otherwise the entries left from
    // the outboard pair would be reported a second time.
    pair.clear();
    envelope::validate_ref_hash_pair(pair, "content_descriptor_ref", "content_descriptor_hash",
                                     entry->content_descriptor_ref, entry->content_descriptor_hash);
    for (auto& m : pair) failed(std::move(m));
    // An entry with neither reference nor hash makes no claim about the descriptor and is accepted
    // as it is. Once either is present the hash becomes mandatory: a reference without a hash
    // fails here as well as in the pair check. The comparison is between texts, so the hash must
    // be spelled exactly as hex_encode writes it.
    if (entry->content_descriptor_ref || entry->content_descriptor_hash) {
      std::string expected = codec::hex_encode(content::compute_content_descriptor_hash(d));
      if (!entry->content_descriptor_hash || *entry->content_descriptor_hash != expected)
        failed("content_descriptor_hash must match the canonical hash of content_descriptor");
    }
  }
  // The inclusion check sees just a root and a proof, and cannot tell which artifact the leaf
  // stands for. Recomputing the leaf from the artifact id and the manifest's binding hash supplies
  // that link; without it, a valid proof for another artifact or manifest would fit.
  Hash32 binding = checkpoint::compute_checkpoint_binding_hash(p.checkpoint_manifest);
  if (codec::hex_encode(checkpoint::checkpoint_leaf_hash(p.artifact_id, binding)) !=
      p.checkpoint_inclusion_proof.leaf_hash)
    failed("checkpoint_inclusion_proof.leaf_hash must match artifact_id bound to checkpoint manifest");
  r.binding_state = ok ? VerificationState::Passed : VerificationState::Failed;
}

void check_lineage(const DeliveryProofPackage& p, const std::optional<std::vector<ParsedLineageEnvelope>>& lineage,
                   DeliveryProofVerificationReport& r) {
  // Unlike the binding check, each failure here returns at once, because the later steps assume
  // what the earlier ones established.
  auto failed = [&](std::string reason) {
    r.reasons.push_back(std::move(reason));
    r.lineage_state = VerificationState::Failed;
  };
  if (!lineage) return failed("lineage completeness could not be evaluated because lineage_envelopes are invalid");
  // The references are recomputed from the envelopes and compared as whole sequences. If the
  // manifest lists A, B and the envelopes yield B, A, the check fails although the sets are equal.
  std::vector<std::string> refs;
  for (const auto& e : *lineage) refs.push_back(lineage_ref_of(e));
  if (refs != p.checkpoint_manifest.lineage_refs)
    return failed("lineage_envelopes must exactly cover checkpoint_manifest.lineage_refs in order");
  // Equality with the manifest does not rule out duplicates, since both sides could list A, A. The
  // views in the set point into refs, which is not changed after this.
  std::unordered_set<std::string_view> seen;
  for (const auto& ref : refs)
    if (!seen.insert(ref).second) return failed("lineage_envelopes must not contain duplicate lineage refs");
  std::vector<bool> reaches;
  for (size_t i = 0; i < lineage->size(); ++i) {
    if (start_mode_of((*lineage)[i]) != "source_capture") continue;
    // The ancestry of all envelopes is computed on first need and at most once. An empty vector
    // can stand for "not computed yet" because the lineage has at least one envelope, so a
    // computed result is not empty. Packages without a source_capture claim skip the work.
    if (reaches.empty()) reaches = reaching_source_capture(*lineage, refs);
    if (!reaches[i])
      return failed(refs[i] + " source_capture provenance_start_mode requires a connected source capture ancestor");
  }
  r.lineage_state = VerificationState::Passed;
}

// Works on parsed values, so two serialized attestations that differ just in key order or
// whitespace count as equal. All four fields must match, including the signing time.
bool same_attestation(const Attestation& a, const Attestation& b) {
  return a.signer_id == b.signer_id && a.key_id == b.key_id && a.signature == b.signature && a.signed_at == b.signed_at;
}

// The lineage half of the signature check: true when it passed.
bool check_lineage_signatures(const DeliveryProofPackage& p,
                              const std::optional<std::vector<ParsedLineageEnvelope>>& lineage, Reasons& reasons) {
  if (!lineage) {
    reasons.push_back("unable to verify lineage signatures without valid lineage envelopes");
    return false;
  }
  auto bundle = parse_attestation_bundle(p.signature_bundle, "signature_bundle must not be empty", reasons);
  if (!bundle) return false;
  // Lines up the embedded attestations in envelope order, the same order the bundle must have. The
  // pointers refer into the parsed envelopes, which outlive this function.
  std::vector<const Attestation*> embedded;
  for (const auto& e : *lineage)
    for (const auto& a : attestations_of(e)) embedded.push_back(&a);
  // Sizes are compared first, which keeps the index into the bundle within range. Three embedded
  // attestations against a bundle of two fail without any element being compared.
  bool equal = embedded.size() == bundle->size();
  for (size_t i = 0; equal && i < embedded.size(); ++i) equal = same_attestation(*embedded[i], (*bundle)[i]);
  if (!equal) {
    reasons.push_back("signature_bundle must exactly match the attestations embedded in lineage_envelopes");
    return false;
  }
  for (const auto& e : *lineage) {
    const auto& attestations = attestations_of(e);
    // attestations_sign_payload returns true for an empty list, so an unsigned envelope has to be
    // caught here. The comparison above does not do it: a bundle of one entry matches two
    // envelopes when the first holds one attestation and the second none.
    if (attestations.empty()) {
      reasons.push_back("lineage envelopes must contain attestations");
      return false;
    }
    // Each envelope has its own payload, so an attestation is checked against the envelope that
    // contains it. The string is kept in a local because the byte view passed on refers to it.
    std::string payload = payload_of(e);
    if (!attestations_sign_payload(attestations, as_bytes(payload), "invalid lineage envelope attestation signature",
                                   reasons))
      return false;
  }
  return true;
}

bool check_checkpoint_signatures(const checkpoint::CheckpointManifest& manifest, Reasons& reasons) {
  auto bundle = parse_attestation_bundle(manifest.checkpoint_signature_bundle,
                                         "checkpoint_signature_bundle must not be empty", reasons);
  // An empty bundle ends here, so the signature loop, which accepts an empty list, cannot pass an
  // unsigned manifest.
  if (!bundle) return false;
  std::string payload = checkpoint::canonical_checkpoint_manifest_payload_bytes(manifest);
  return attestations_sign_payload(*bundle, as_bytes(payload), "invalid checkpoint manifest signature", reasons);
}

void check_content(const DeliveryProofPackage& p, std::optional<std::span<const uint8_t>> bytes,
                   DeliveryProofVerificationResult& result, const content::ContentDigest* digest = nullptr) {
  auto& r = result.report;
  auto failed = [&](std::string reason) {
    r.reasons.push_back(std::move(reason));
    r.content_state = VerificationState::Failed;
  };
  // A digest takes precedence over bytes, and this branch returns before the byte-based ones. It
  // can pass the content check but leaves verified_bytes unset, as there are no bytes to hand
  // back.
  if (digest) {
    // An artifact hashed as it was read: a whole-artifact proof is checked by its root.
    if (p.content_proof_type != content::kFullRootProofType)
      return failed("verify delivery proof package: a digest checks only a full_root_v1 package");
    content::RangeProofPackage range;
    json::copy_same_named_fields(p, range);
    if (auto verified = content::verify_full_root_proof_package(range, *digest); !verified)
      return failed(verified.error().display());
    r.content_state = VerificationState::Passed;
    return;
  }
  if (p.content_proof_type == content::kFullRootProofType) {
    if (!bytes) return failed("artifact bytes are required for full_root_v1 verification");
    content::RangeProofPackage range;
    json::copy_same_named_fields(p, range);  // the package's first six fields
    if (auto verified = content::verify_full_root_proof_package(range, *bytes); !verified)
      return failed(verified.error().display());
    r.content_state = VerificationState::Passed;
    // Set only after the proof has been verified. This is a view of the caller's buffer and not a
    // copy, so the buffer must outlive the result.
    result.verified_bytes = *bytes;
  } else if (p.content_proof_type == bao::kBaoOutboardProofType) {
    // The bytes given are those of the package's one range, not of the whole artifact.
    if (!bytes) return failed("range bytes are required for bao_outboard_v1 verification");
    content::RangeProofPackage range;
    json::copy_same_named_fields(p, range);
    if (auto verified = bao::verify_range_proof_package(range, *bytes); !verified)
      return failed(verified.error().display());
    r.content_state = VerificationState::Passed;
    result.verified_bytes = *bytes;
  } else {
    // An unknown proof type fails the content state, so a new type needs its own branch above
    // before such packages can pass.
    failed("verify delivery proof package: unsupported content_proof_type");
  }
}

void check_checkpoint(const DeliveryProofPackage& p, const std::optional<Hash32>& trusted_root,
                      DeliveryProofVerificationReport& r) {
  auto failed = [&](std::string reason) {
    r.reasons.push_back(std::move(reason));
    r.checkpoint_state = VerificationState::Failed;
  };
  auto manifest_root = codec::hex_decode_exact<32>(p.checkpoint_manifest.checkpoint_log_root_hash);
  // The decoder reports a wrong length separately from other errors, and the two get different
  // messages. Either way the check stops, since there is no root to test the proof against.
  if (!manifest_root && manifest_root.error().wrong_length)
    return failed("checkpoint_manifest.checkpoint_log_root_hash must be exactly 32 bytes");
  if (!manifest_root)
    return failed("invalid checkpoint_log_root_hash hex in checkpoint_manifest: " + manifest_root.error().text);
  if (!checkpoint::verify_checkpoint_inclusion(*manifest_root, p.checkpoint_inclusion_proof))
    return failed("checkpoint inclusion proof does not match checkpoint_manifest.checkpoint_log_root_hash");
  // The manifest's root comes with the package itself, so agreement with it shows just that the
  // package is consistent. The state is therefore NotEvaluated and not Passed, and a reason is
  // recorded even though nothing failed.
  if (!trusted_root) {
    r.reasons.push_back("checkpoint inclusion was only verified against the self-supplied manifest root");
    r.checkpoint_state = VerificationState::NotEvaluated;
    return;
  }
  // The same proof must also lead to the root supplied by the caller. A package whose proof fits
  // its own manifest but belongs to a different log is refused at this point.
  if (!checkpoint::verify_checkpoint_inclusion(*trusted_root, p.checkpoint_inclusion_proof))
    return failed("checkpoint inclusion proof does not match the trusted checkpoint-log root");
  r.checkpoint_state = VerificationState::Passed;
}

bool passed_or_not_evaluated(VerificationState s) {
  return s != VerificationState::Failed;
}

}  // namespace

// Checks the descriptor and the manifest, but not the lineage envelopes or the signature bundle,
// which are moved in as given. A successful build therefore does not mean that the package will
// verify.
Result<DeliveryProofPackage> build_delivery_proof_package(const content::RangeProofPackage& range_proof_package,
                                                          std::vector<std::string> lineage_envelopes,
                                                          checkpoint::CheckpointManifest checkpoint_manifest,
                                                          std::vector<std::string> signature_bundle) {
  if (auto valid = content::validate_content_descriptor(range_proof_package.content_descriptor); !valid)
    return fail(std::move(valid.error()));
  if (auto valid = checkpoint::validate_checkpoint_manifest(checkpoint_manifest); !valid)
    return fail(std::move(valid.error()));
  // The proof has to be made while checkpoint_manifest is still intact, because the manifest is
  // moved into the package below.
  auto proof =
      checkpoint::build_checkpoint_inclusion_proof_for_artifact(checkpoint_manifest, range_proof_package.artifact_id);
  if (!proof) return fail(std::move(proof.error()));
  DeliveryProofPackage package;
  // The copy comes before the assignments that follow, so a field with the same name in the range
  // package cannot overwrite a value that belongs to the delivery package.
  json::copy_same_named_fields(range_proof_package, package);  // the six content-proof fields
  package.proof_version = "1.0.0";                             // the package's own version
  package.lineage_envelopes = std::move(lineage_envelopes);
  package.checkpoint_manifest = std::move(checkpoint_manifest);
  package.checkpoint_inclusion_proof = std::move(*proof);
  package.signature_bundle = std::move(signature_bundle);
  return package;
}

// Shared by the lineage and the checkpoint bundle; the caller supplies the message for the empty
// case. One malformed entry rejects the bundle, so a returned list has an attestation for each
// entry, at the same index.
std::optional<std::vector<Attestation>> parse_attestation_bundle(const std::vector<std::string>& entries,
                                                                 std::string_view empty_message, Reasons& reasons) {
  if (entries.empty()) {
    reasons.emplace_back(empty_message);
    return std::nullopt;
  }
  std::vector<Attestation> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto a = json::from_json<Attestation>(kVerifyContext, entry);
    if (!a) {
      reasons.push_back(
          KestrumError::serialization(kVerifyContext, "malformed serialized attestation entry").display());
      return std::nullopt;
    }
    out.push_back(std::move(*a));
  }
  return out;
}

// All attestations must sign the same payload, and the first that does not ends the loop with one
// reason. An empty list returns true, so callers have to rule it out beforehand.
bool attestations_sign_payload(const std::vector<Attestation>& attestations, std::span<const uint8_t> payload,
                               std::string_view failure_message, Reasons& reasons) {
  for (const auto& a : attestations) {
    if (!envelope::verify_attestation(a, payload)) {
      reasons.emplace_back(failure_message);
      return false;
    }
  }
  return true;
}

namespace {

DeliveryProofVerificationResult verify_with_report(const DeliveryProofPackage& package,
                                                   std::optional<std::span<const uint8_t>> artifact_bytes,
                                                   const content::ContentDigest* digest,
                                                   const std::optional<Hash32>& trusted_root) {
  DeliveryProofVerificationResult result;
  auto& r = result.report;
  check_package(package, r);
  // A parsing failure does not stop verification. Its reasons are recorded here, and the checks
  // that need the envelopes then fail on the missing value while binding, content and checkpoint
  // are still examined.
  auto lineage = parse_lineage_envelopes(package.lineage_envelopes, r.reasons);
  check_binding(package, r);
  check_lineage(package, lineage, r);
  // Both results are stored before they are combined. Calling the two functions directly inside
  // the && would skip the checkpoint signatures, and their reasons, whenever the lineage
  // signatures fail.
  bool lineage_signatures = check_lineage_signatures(package, lineage, r.reasons);
  bool checkpoint_signatures = check_checkpoint_signatures(package.checkpoint_manifest, r.reasons);
  r.signature_state =
      lineage_signatures && checkpoint_signatures ? VerificationState::Passed : VerificationState::Failed;
  check_content(package, artifact_bytes, result, digest);
  check_checkpoint(package, trusted_root, r);
  return result;
}

}  // namespace

DeliveryProofVerificationResult verify_delivery_proof_package_with_report(
    const DeliveryProofPackage& package, std::optional<std::span<const uint8_t>> artifact_bytes,
    const std::optional<Hash32>& trusted_root) {
  return verify_with_report(package, artifact_bytes, nullptr, trusted_root);
}

// Verifies without the artifact's bytes being in memory. It suits whole-artifact proofs alone; a
// range package fails its content check here, and even a passing result carries no verified bytes.
DeliveryProofVerificationResult verify_delivery_proof_package_with_report(const DeliveryProofPackage& package,
                                                                          const content::ContentDigest& digest,
                                                                          const std::optional<Hash32>& trusted_root) {
  return verify_with_report(package, std::nullopt, &digest, trusted_root);
}

Result<std::span<const uint8_t>> verify_delivery_proof_package_against_root(
    const DeliveryProofPackage& package, std::optional<std::span<const uint8_t>> artifact_bytes,
    const std::optional<Hash32>& trusted_root) {
  // Both trusted_root and artifact_bytes are optional in the signature, but this function cannot
  // succeed without them: a missing root leaves the checkpoint state at NotEvaluated, and missing
  // bytes fail the content check.
  auto result = verify_delivery_proof_package_with_report(package, artifact_bytes, trusted_root);
  const auto& r = result.report;
  const VerificationState passed = VerificationState::Passed;
  // Six states must be Passed. Trust, reproducibility and storage are not evaluated by the checks
  // here, so for them it is enough not to be Failed.
  bool accepted = r.package_state == passed && r.signature_state == passed && r.binding_state == passed &&
                  r.lineage_state == passed && r.content_state == passed && r.checkpoint_state == passed &&
                  passed_or_not_evaluated(r.trust_state) && passed_or_not_evaluated(r.reproducibility_state) &&
                  passed_or_not_evaluated(r.storage_state);
  if (accepted) {
    if (!result.verified_bytes)
      return fail(
          KestrumError::runtime(kVerifyContext, "content verification succeeded without returning verified bytes"));
    // Copies the span out of the local result. The bytes it refers to still belong to the caller
    // who passed artifact_bytes.
    return *result.verified_bytes;
  }
  std::string message;
  // Joins the reasons in the order in which the checks ran, so two of them read as "first;
  // second". The fallback text below covers a refusal that left no reason behind.
  for (size_t i = 0; i < r.reasons.size(); ++i) {
    if (i) message += "; ";
    message += r.reasons[i];
  }
  if (message.empty()) message = "delivery proof verification failed";
  return fail(KestrumError::validation(kVerifyContext, std::move(message)));
}

}  // namespace kestrum::delivery
