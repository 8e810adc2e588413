// Envelope records, their validation, checkpoint manifests and verification reports,
// at the core level.
#include <gtest/gtest.h>

#include "checkpoint/checkpoint.hpp"
#include "envelope/validation.hpp"
#include "envelope/verification.hpp"

namespace kestrum {
namespace {

using envelope::Messages;

// Baseline that passes every capture rule, so a test can copy it, break chosen fields and know
// that each message comes from its own change. The rules compare fields with each other: one
// segment id needs one segment hash, and content_descriptor_ref and content_descriptor_hash are
// both left unset, which counts as set together. A new capture rule must be satisfied here first,
// or CaptureRulesInOrder fails at its opening check.
envelope::CaptureEnvelope valid_capture() {
  envelope::CaptureEnvelope e;
  e.schema_version = "1";
  e.envelope_type = "capture";
  e.issued_at = "2026-01-01T00:00:00Z";
  e.capture_role = "source";
  e.capture_actor_id = e.capture_system_id = e.capture_window = "x";
  e.segment_ids = {"s"};
  e.segment_hashes = {"h"};
  e.output_refs = {"o"};
  e.content_root_hash = "r";
  e.content_commitment_profile = "blake3_root_v1";
  e.chunk_size = e.leaf_count = 1;
  // Positional initialisation: the strings fill signer_id, key_id, signature and signed_at in
  // declaration order, so reordering Attestation would silently shift them.
  e.attestations = {{"s", "k", "sig", "t"}};
  e.key_id = "k";
  return e;
}

TEST(EnvelopeValidation, CaptureRulesInOrder) {
  EXPECT_TRUE(envelope::validate(valid_capture()).empty());
  // Six rules are broken at once, and the whole list is compared, so a missing, extra or reordered
  // message fails the test. Validation of an envelope therefore has to carry on after its first
  // failure.
  auto e = valid_capture();
  e.envelope_type = "Capture";
  e.attestations.clear();
  e.segment_hashes.push_back("h2");
  e.chunk_size = 0;
  e.leaf_count = 0;
  // Only the hash half of the pair is set; the ref stays unset, which triggers the last message.
  e.content_descriptor_hash = "d";
  EXPECT_EQ(envelope::validate(e),
            (Messages{"envelope_type must be 'capture'", "attestations must not be empty",
                      "segment_ids and segment_hashes length must match", "chunk_size must be greater than zero",
                      "leaf_count must be greater than zero",
                      "content_descriptor_ref and content_descriptor_hash must be set together"}));
}

// Starts from an empty envelope rather than a valid one, so the fields left unset show the order
// of the messages: empty required fields first, then the type, the attestations and the list
// lengths.
TEST(EnvelopeValidation, TransformLengthsAndType) {
  envelope::TransformEnvelope e;
  e.envelope_type = "publish";
  e.issued_at = "2026-01-01T00:00:00Z";
  e.provenance_start_mode = "transport_capture";
  e.input_refs = e.output_refs = {"r"};
  e.input_artifacts = {{"a", "r", "h"}};
  e.output_artifacts = {{"b", "r", "h"}};
  // Two roots against one output artifact, while input_artifact_roots stays empty against one
  // input artifact. Both directions of mismatch, 2 to 1 and 0 to 1, are reported.
  e.output_artifact_roots = {"h", "h"};
  auto m = envelope::validate(e);
  Messages expected = {"schema_version must not be empty",
                       "subject_id must not be empty",
                       "transform_job_id must not be empty",
                       "transform_stage must not be empty",
                       "toolchain must not be empty",
                       "parameters_ref must not be empty",
                       "parameters_hash must not be empty",
                       "determinism_profile must not be empty",
                       "key_id must not be empty",
                       "envelope_type must be 'transform'",
                       "attestations must not be empty",
                       "input_artifact_roots and input_artifacts length must match",
                       "output_artifact_roots and output_artifacts length must match"};
  EXPECT_EQ(m, expected);
  // The wrapper turns a non-empty message list into one error but keeps the messages separate and
  // in order, so callers need not split the display text.
  auto wrapped = envelope::validate_envelope(e, "validate transform envelope");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind(), ErrorKind::ValidationList);
  EXPECT_EQ(wrapped.error().messages(), expected);
}

// Varies only the signature bundle and the lineage; everything else is fixed, so two manifests
// from here differ in nothing else that is passed in. No log root is given, yet the first case
// below has to pass the root check, so the builder must supply one.
checkpoint::CheckpointManifest manifest_with(std::vector<std::string> bundle, std::vector<std::string> lineage) {
  return checkpoint::build_checkpoint_manifest("cp", "window", std::nullopt, std::move(bundle),
                                               {{"a", "r", std::nullopt, std::nullopt, "m"}}, std::move(lineage));
}

// Unlike envelope validation, a manifest check stops at one failure. The manifest with neither
// bundle nor lineage pins the order: lineage_refs is reported, although the signature bundle is
// empty too.
TEST(Checkpoint, ValidationReportsTheFirstFailure) {
  struct Case {
    checkpoint::CheckpointManifest manifest;
    const char* display;
  };
  auto no_root = manifest_with({"sig"}, {"l"});
  no_root.checkpoint_log_root_hash = " ";
  auto empty = checkpoint::build_checkpoint_manifest("cp", "w", std::nullopt, {"sig"}, {}, {"l"});
  auto blank_id = manifest_with({"sig"}, {"l"});
  // U+3000 is the ideographic space. Blank means Unicode white space here, so a check that trims
  // only ASCII would wrongly accept this id.
  blank_id.checkpoint_id = "\u3000";
  const Case cases[] = {
      {manifest_with({"sig"}, {"l"}), nullptr},
      {blank_id, "validate checkpoint manifest: checkpoint_id must not be empty"},
      {no_root, "validate checkpoint manifest: checkpoint_log_root_hash must not be empty"},
      {empty, "validate checkpoint manifest: published_artifacts must not be empty"},
      {manifest_with({}, {}), "validate checkpoint manifest: lineage_refs must not be empty"},
      {manifest_with({}, {"l"}), "validate checkpoint manifest: checkpoint_signature_bundle must not be empty"},
      {manifest_with({"sig", "   "}, {"l"}),
       "validate checkpoint manifest: checkpoint_signature_bundle entries must not be blank"},
  };
  for (const auto& c : cases) {
    auto r = checkpoint::validate_checkpoint_manifest(c.manifest);
    // A null display marks the case that must be accepted.
    if (!c.display) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value()) << c.display;
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

// Signatures stay outside the payload, so adding them to a manifest leaves its payload bytes and
// its binding hash unchanged.
TEST(Checkpoint, PayloadBytesOmitSignaturesButCoverTheRoot) {
  auto unsigned_manifest = manifest_with({}, {"l"});
  auto signed_manifest = manifest_with({"s1", "s2"}, {"l"});
  EXPECT_EQ(checkpoint::canonical_checkpoint_manifest_payload_bytes(unsigned_manifest),
            checkpoint::canonical_checkpoint_manifest_payload_bytes(signed_manifest));
  EXPECT_EQ(checkpoint::compute_checkpoint_binding_hash(unsigned_manifest),
            checkpoint::compute_checkpoint_binding_hash(signed_manifest));
  // Changing only the log root separates the two functions: the payload bytes change, the binding
  // hash does not. The binding hash therefore cannot be used to detect a different root.
  auto other_root = signed_manifest;
  other_root.checkpoint_log_root_hash = std::string(64, '0');
  EXPECT_NE(checkpoint::canonical_checkpoint_manifest_payload_bytes(other_root),
            checkpoint::canonical_checkpoint_manifest_payload_bytes(signed_manifest));
  EXPECT_EQ(checkpoint::compute_checkpoint_binding_hash(other_root),
            checkpoint::compute_checkpoint_binding_hash(signed_manifest));
}

TEST(VerificationReport, RoundTripAndExactStateWords) {
  verification::VerificationReport report;
  // Only the mode, two states and the reasons are set; the other states must be written as
  // NotEvaluated by default, not left out.
  report.mode = verification::VerificationMode::Full;
  report.signature_state = verification::VerificationState::Failed;
  report.trust_state = verification::VerificationState::Passed;
  report.reasons = {"key is untrusted"};
  std::string text = json::to_json(report);
  EXPECT_EQ(
      text,
      R"({"mode":"full","signature_state":"Failed","trust_state":"Passed","binding_state":"NotEvaluated",)"
      R"("reproducibility_state":"NotEvaluated","lineage_state":"NotEvaluated","c2pa_interop_state":"NotEvaluated",)"
      R"("storage_state":"NotEvaluated","proof_log_state":"NotEvaluated","reasons":["key is untrusted"]})");
  auto back = json::from_json<verification::VerificationReport>("parse report", text);
  ASSERT_TRUE(back.has_value());
  // Comparing the text written again, not single fields, also catches a member that is written but
  // lost on reading.
  EXPECT_EQ(json::to_json(*back), text);

  std::string lower = text;
  // The replacement has the same length, 8 characters with quotes, so columns stay put. The value
  // spans columns 34 to 41, and the error points at its closing quote. State words are capitalised
  // and matched by exact case.
  lower.replace(lower.find("\"Failed\""), 8, "\"failed\"");
  auto bad = json::from_json<verification::VerificationReport>("parse report", lower);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "parse report: invalid json: unknown variant `failed`, expected one of `Passed`, `Failed`, `NotEvaluated` "
            "at line 1 column 41");
  std::string mode = text;
  // Mode words are lower case, the reverse of the state words. The value spans columns 9 to 14,
  // hence column 14.
  mode.replace(mode.find("\"full\""), 6, "\"Full\"");
  EXPECT_EQ(json::from_json<verification::VerificationReport>("parse report", mode).error().display(),
            "parse report: invalid json: unknown variant `Full`, expected `sampled` or `full` at line 1 column 14");
  std::string number = text;
  // A value that is not a string fails before any variant is compared, so the column is where the
  // value starts, 9, and not where it ends.
  number.replace(number.find("\"full\""), 6, "1");
  EXPECT_EQ(json::from_json<verification::VerificationReport>("parse report", number).error().display(),
            "parse report: invalid json: expected value at line 1 column 9");
}

}  // namespace
}  // namespace kestrum
