/*
 * Collects rule violations of capture, transform and publish envelopes as plain messages. Each
 * validate overload starts an empty list, passes it through small helpers that append to it, adds
 * its own cross-field checks and returns it. No rule stops the run, so one bad field can yield
 * several messages. Publish verification searches these messages for C2PA names, so their wording
 * matters beyond display.
 */
#include "envelope/validation.hpp"

#include "codec/rfc3339.hpp"
#include "codec/unicode.hpp"

namespace kestrum::envelope {

namespace {

std::string must_not_be_empty(std::string_view field) {
  return std::string(field) + " must not be empty";
}

// Accepts any type with empty(), so ref lists and artifact lists share it. The elements are not
// looked at: a list holding one blank string passes.
template <class List>
void push_if_empty(Messages& messages, std::string_view field, const List& list) {
  if (list.empty()) messages.push_back(must_not_be_empty(field));
}

void push_if_no_attestations(Messages& messages, const std::vector<Attestation>& attestations) {
  if (attestations.empty()) messages.push_back("attestations must not be empty");
}

// The comparison is exact, so a difference in case or a stray space counts as a wrong type. The
// builders take the type from the envelope's kind constant, which has to agree with the text
// passed here.
void push_if_wrong_type(Messages& messages, const std::string& type, std::string_view expected) {
  if (type != expected) messages.push_back("envelope_type must be '" + std::string(expected) + "'");
}

}  // namespace

void push_if_blank(Messages& messages, std::string_view field, const std::string& value) {
  if (codec::is_blank(value)) messages.push_back(must_not_be_empty(field));
}

// What counts as blank is left to codec::is_blank_option, the test the pair rule also uses, so
// both rules agree on whether a value is set.
void push_if_blank_option(Messages& messages, std::string_view field, const std::optional<std::string>& value) {
  if (codec::is_blank_option(value)) messages.push_back(must_not_be_empty(field));
}

void validate_rfc3339(Messages& messages, std::string_view field, const std::string& value) {
  if (!codec::is_rfc3339(value)) messages.push_back(std::string(field) + " must be valid RFC3339");
}

// An empty mode fails here too, which is why the callers have no separate blank check for it.
void validate_start_mode(Messages& messages, const std::string& mode) {
  if (mode != "source_capture" && mode != "transport_capture" && mode != "dataset_bootstrap" &&
      mode != "dataset_incremental")
    messages.push_back(
        "provenance_start_mode must be one of: source_capture, transport_capture, dataset_bootstrap, "
        "dataset_incremental");
}

// A blank role gets this message on top of the blank-field one, because the capture rules run both
// checks.
void validate_capture_role(Messages& messages, const std::string& role) {
  if (role != "source" && role != "transport") messages.push_back("capture_role must be one of: source, transport");
}

void validate_ref_hash_pair(Messages& messages, std::string_view ref_name, std::string_view hash_name,
                            const std::optional<std::string>& ref, const std::optional<std::string>& hash) {
  // Compares blankness, not content: ref "r1" with a blank hash gives false != true and one
  // message, while both set or both blank pass. Whether the hash belongs to the ref is not checked
  // here.
  if (codec::is_blank_option(ref) != codec::is_blank_option(hash))
    messages.push_back(std::string(ref_name) + " and " + std::string(hash_name) + " must be set together");
}

Messages validate(const CaptureEnvelope& e) {
  Messages m;
  push_if_blank(m, "schema_version", e.schema_version);
  push_if_blank(m, "capture_role", e.capture_role);
  push_if_blank(m, "capture_actor_id", e.capture_actor_id);
  push_if_blank(m, "capture_system_id", e.capture_system_id);
  push_if_blank(m, "capture_window", e.capture_window);
  push_if_blank(m, "content_root_hash", e.content_root_hash);
  push_if_blank(m, "content_commitment_profile", e.content_commitment_profile);
  push_if_blank(m, "key_id", e.key_id);
  validate_rfc3339(m, "issued_at", e.issued_at);
  push_if_empty(m, "segment_ids", e.segment_ids);
  push_if_empty(m, "segment_hashes", e.segment_hashes);
  push_if_empty(m, "output_refs", e.output_refs);
  push_if_wrong_type(m, e.envelope_type, "capture");
  validate_capture_role(m, e.capture_role);
  push_if_no_attestations(m, e.attestations);
  // Runs even when a list is empty: 2 ids with 0 hashes give both the empty-list message and this
  // one, while 0 and 0 pass here and are caught only by the empty-list checks.
  if (e.segment_hashes.size() != e.segment_ids.size()) m.push_back("segment_ids and segment_hashes length must match");
  if (e.chunk_size == 0) m.push_back("chunk_size must be greater than zero");
  if (e.leaf_count == 0) m.push_back("leaf_count must be greater than zero");
  validate_ref_hash_pair(m, "content_descriptor_ref", "content_descriptor_hash", e.content_descriptor_ref,
                         e.content_descriptor_hash);
  return m;
}

// Expects the root lists that build_transform_envelope derives, and asks for more source and spec
// fields when the start mode is one of the two dataset modes.
Messages validate(const TransformEnvelope& e) {
  Messages m;
  push_if_blank(m, "schema_version", e.schema_version);
  push_if_blank(m, "subject_id", e.subject_id);
  push_if_blank(m, "transform_job_id", e.transform_job_id);
  push_if_blank(m, "transform_stage", e.transform_stage);
  push_if_blank(m, "toolchain", e.toolchain);
  push_if_blank(m, "parameters_ref", e.parameters_ref);
  push_if_blank(m, "parameters_hash", e.parameters_hash);
  push_if_blank(m, "determinism_profile", e.determinism_profile);
  push_if_blank(m, "key_id", e.key_id);
  validate_rfc3339(m, "issued_at", e.issued_at);
  validate_start_mode(m, e.provenance_start_mode);
  push_if_empty(m, "input_refs", e.input_refs);
  push_if_empty(m, "output_refs", e.output_refs);
  push_if_empty(m, "input_artifacts", e.input_artifacts);
  push_if_empty(m, "output_artifacts", e.output_artifacts);
  push_if_wrong_type(m, e.envelope_type, "transform");
  push_if_no_attestations(m, e.attestations);
  // Only the counts are compared, so roots in the wrong order still pass. Three artifacts with two
  // roots give one message.
  if (e.input_artifacts.size() != e.input_artifact_roots.size())
    m.push_back("input_artifact_roots and input_artifacts length must match");
  if (e.output_artifacts.size() != e.output_artifact_roots.size())
    m.push_back("output_artifact_roots and output_artifacts length must match");
  // These pairs are optional as a whole. parameters_ref and parameters_hash are not among them
  // because each is already required above.
  validate_ref_hash_pair(m, "runtime_env_ref", "runtime_env_hash", e.runtime_env_ref, e.runtime_env_hash);
  validate_ref_hash_pair(m, "source_manifest_ref", "source_manifest_hash", e.source_manifest_ref,
                         e.source_manifest_hash);
  validate_ref_hash_pair(m, "transform_spec_ref", "transform_spec_hash", e.transform_spec_ref, e.transform_spec_hash);
  validate_ref_hash_pair(m, "chunking_profile_ref", "chunking_profile_hash", e.chunking_profile_ref,
                         e.chunking_profile_hash);
  validate_ref_hash_pair(m, "execution_manifest_ref", "execution_manifest_hash", e.execution_manifest_ref,
                         e.execution_manifest_hash);
  validate_ref_hash_pair(m, "runtime_manifest_ref", "runtime_manifest_hash", e.runtime_manifest_ref,
                         e.runtime_manifest_hash);
  c2pa::validate_c2pa_ingredients("c2pa_ingredients", e.c2pa_ingredients, m);
  c2pa::validate_c2pa_actions("c2pa_actions", e.c2pa_actions, m);
  // The dataset modes make these optional fields required. The pair rule accepts a manifest ref
  // and hash that are both blank, but this block then adds two messages. With only the hash blank,
  // the pair rule and this block each report once.
  if (e.provenance_start_mode == "dataset_bootstrap" || e.provenance_start_mode == "dataset_incremental") {
    push_if_blank_option(m, "source_manifest_ref", e.source_manifest_ref);
    push_if_blank_option(m, "source_manifest_hash", e.source_manifest_hash);
    push_if_blank_option(m, "source_root_hash", e.source_root_hash);
    push_if_blank_option(m, "transform_spec_ref", e.transform_spec_ref);
    push_if_blank_option(m, "transform_spec_hash", e.transform_spec_hash);
  }
  return m;
}

// verify_publish_envelope also runs these rules and passes the binding state only when the list is
// empty, so a rule added here changes verification results too.
Messages validate(const PublishEnvelope& e) {
  Messages m;
  push_if_blank(m, "schema_version", e.schema_version);
  push_if_blank(m, "subject_id", e.subject_id);
  push_if_blank(m, "dataset_id", e.dataset_id);
  push_if_blank(m, "dataset_version", e.dataset_version);
  push_if_blank(m, "primary_artifact_id", e.primary_artifact_id);
  push_if_blank(m, "checkpoint_manifest_ref", e.checkpoint_manifest_ref);
  push_if_blank(m, "checkpoint_manifest_hash", e.checkpoint_manifest_hash);
  push_if_blank(m, "checkpoint_id", e.checkpoint_id);
  push_if_blank(m, "checkpoint_log_root_hash", e.checkpoint_log_root_hash);
  push_if_blank(m, "verification_policy_id", e.verification_policy_id);
  push_if_blank(m, "key_id", e.key_id);
  validate_rfc3339(m, "issued_at", e.issued_at);
  validate_start_mode(m, e.provenance_start_mode);
  push_if_empty(m, "input_refs", e.input_refs);
  push_if_empty(m, "output_refs", e.output_refs);
  push_if_empty(m, "published_artifacts", e.published_artifacts);
  push_if_empty(m, "lineage_refs", e.lineage_refs);
  push_if_wrong_type(m, e.envelope_type, "publish");
  push_if_no_attestations(m, e.attestations);
  validate_ref_hash_pair(m, "reward_context_ref", "reward_context_hash", e.reward_context_ref, e.reward_context_hash);
  // The field names in this message contain "c2pa_", so a half-set manifest pair also fails the
  // C2PA state in verification.
  validate_ref_hash_pair(m, "c2pa_manifest_ref", "c2pa_manifest_hash", e.c2pa_manifest_ref, e.c2pa_manifest_hash);
  c2pa::validate_c2pa_ingredients("c2pa_ingredients", e.c2pa_ingredients, m);
  c2pa::validate_c2pa_actions("c2pa_actions", e.c2pa_actions, m);
  // Stays false when nothing is published, so an empty list gives this message besides its own.
  // Duplicate artifact ids do no harm, as one match is enough.
  bool primary_listed = false;
  for (const auto& artifact : e.published_artifacts) primary_listed |= artifact.artifact_id == e.primary_artifact_id;
  if (!primary_listed) m.push_back("primary_artifact_id must appear in published_artifacts");
  // Only dataset_bootstrap needs the label. dataset_incremental does not, unlike in the transform
  // rules, where both modes are treated alike.
  if (e.provenance_start_mode == "dataset_bootstrap")
    push_if_blank_option(m, "bootstrap_origin_label", e.bootstrap_origin_label);
  return m;
}

}  // namespace kestrum::envelope
