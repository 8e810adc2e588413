// Records made of another record's fields: their field order (which the array form and
// peers rely on) and their presence rules come from the one description they derive from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/workflows.hpp"
#include "envelope/capture_input.hpp"
#include "envelope/publish_builder.hpp"
#include "envelope/transform_builder.hpp"
#include "json/peek.hpp"
#include "json/value.hpp"

namespace kestrum {
namespace {

template <class R>
std::vector<std::string> names() {
  std::vector<std::string> out;
  std::apply([&](const auto&... f) { (out.emplace_back(f.name), ...); }, R::json_fields());
  return out;
}

TEST(DerivedRecords, FieldOrders) {
  EXPECT_EQ(names<envelope::PublishInput>(),
            (std::vector<std::string>{
                "schema_version", "issued_at", "subject_id", "dataset_id", "dataset_version", "input_refs",
                "output_refs", "published_artifacts", "primary_artifact_id", "checkpoint_manifest_ref",
                "checkpoint_manifest_hash", "checkpoint_id", "checkpoint_log_root_hash", "lineage_refs",
                "verification_policy_id", "key_id", "stac_refs", "ogc_refs", "c2pa_manifest_ref", "c2pa_manifest_hash",
                "c2pa_ingredients", "c2pa_actions", "reward_context_ref", "reward_context_hash",
                "provenance_start_mode", "bootstrap_origin_label", "reward_eligible"}));
  EXPECT_EQ(names<envelope::TransformStageInput>(),
            (std::vector<std::string>{
                "schema_version", "issued_at", "subject_id", "transform_job_id", "transform_stage", "input_refs",
                "output_refs", "input_artifacts", "output_artifacts", "toolchain", "parameters_ref", "parameters_hash",
                "determinism_profile", "runtime_env_ref", "runtime_env_hash", "provenance_start_mode",
                "source_manifest_ref", "source_manifest_hash", "source_root_hash", "transform_spec_ref",
                "transform_spec_hash", "chunking_profile_ref", "chunking_profile_hash", "execution_manifest_ref",
                "execution_manifest_hash", "runtime_manifest_ref", "runtime_manifest_hash", "key_id"}));
  EXPECT_EQ(names<envelope::CaptureSessionInput>(),
            (std::vector<std::string>{"schema_version", "issued_at", "subject_id", "capture_role", "capture_actor_id",
                                      "capture_system_id", "capture_window", "input_refs", "output_refs",
                                      "content_descriptor_ref", "content_descriptor_hash", "key_id",
                                      "policy_profile_id"}));
  EXPECT_EQ(names<dataset::DatasetPublishedArtifactInput>(),
            (std::vector<std::string>{"artifact_id", "artifact_ref", "content_root_hash", "media_type",
                                      "content_descriptor_ref", "content_descriptor_hash", "c2pa_hard_bindings",
                                      "snapshot_id", "commit_id"}));
}

TEST(DerivedRecords, ReadAndWriteAsTheirOwnRecord) {
  // The array form follows the derived order; a list left out of the envelope's
  // description may be left out here too; the fields the builder adds are never read.
  auto artifact = json::parse<dataset::DatasetPublishedArtifactInput>(
      R"(["a", "s3://b/a", "cd", "text/csv", null, null, [], "snap", null])");
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  EXPECT_EQ(artifact->artifact_ref, "s3://b/a");
  EXPECT_EQ(artifact->media_type, "text/csv");
  EXPECT_EQ(artifact->snapshot_id, "snap");
  EXPECT_EQ(json::to_json(*artifact),
            R"({"artifact_id":"a","artifact_ref":"s3://b/a","content_root_hash":"cd","media_type":"text/csv",)"
            R"("content_descriptor_ref":null,"content_descriptor_hash":null,"c2pa_hard_bindings":[],)"
            R"("snapshot_id":"snap","commit_id":null})");
  auto short_form = json::parse<dataset::DatasetPublishedArtifactInput>(R"(["a"])");
  ASSERT_FALSE(short_form.has_value());
  EXPECT_EQ(short_form.error(),
            "invalid length 1, expected struct DatasetPublishedArtifactInput with 9 elements at line 1 column 5");
  auto with_added = json::parse<envelope::CaptureSessionInput>(
      R"({"schema_version":"1","issued_at":"t","subject_id":"s","capture_role":"r","capture_actor_id":"a",)"
      R"("capture_system_id":"y","capture_window":"w","input_refs":[],"output_refs":[],"key_id":"k",)"
      R"("segment_ids":["ignored"],"attestations":"ignored too"})");
  ASSERT_TRUE(with_added.has_value()) << with_added.error();
  EXPECT_TRUE(with_added->segment_ids.empty());
  EXPECT_TRUE(with_added->attestations.empty());
}

TEST(DerivedRecords, SortedKeyWriting) {
  envelope::Attestation a{.signer_id = "s", .key_id = "k", .signature = "g", .signed_at = "t"};
  EXPECT_EQ(json::to_json_sorted_keys(a), R"({"key_id":"k","signature":"g","signed_at":"t","signer_id":"s"})");
}

// A peek at one member agrees with reading the whole document as a generic value: the
// same verdict on what is JSON and the same description of what is not. Members it only
// passes over are judged as every record judges undeclared keys (see below).
TEST(MemberPeek, AgreesWithTheGenericReader) {
  const char* texts[] = {
      R"({"envelope_type":"publish","x":[1,{"y":null}]})",
      R"({"x":1,"envelope_type":"capture"})",
      R"({"envelope_type":7})",
      R"([{"envelope_type":"publish"}])",
      R"("text")",
      R"({"envelope_type":"a","envelope_type":"b"})",
      R"({"envelope_type":"publish",})",
      R"({"envelope_type" "publish"})",
      R"({"a":[1,2)",
      R"({"a":tru})",
      R"({"a":1} x)",
      R"({"a":01})",
      "",
  };
  for (const char* text : texts) {
    auto peek = json::peek_member(text, "envelope_type");
    auto value = json::parse<json::Value>(text);
    ASSERT_EQ(peek.has_value(), value.has_value()) << text;
    if (!value) {
      EXPECT_EQ(peek.error(), value.error()) << text;
      continue;
    }
    const json::Value* member = value->is_object() ? value->find("envelope_type") : nullptr;
    EXPECT_EQ(peek->object, value->is_object()) << text;
    EXPECT_EQ(peek->present, member != nullptr) << text;
    if (member && member->kind == json::Value::Kind::String && peek->text) continue;
    EXPECT_EQ(peek->text.has_value(), member && member->kind == json::Value::Kind::String) << text;
  }
  // What a record passes over in an undeclared key is checked for syntax only: a lone
  // surrogate escape or a number beyond range there does not make the text unreadable.
  for (const char* text : {R"({"a":"\ud800","envelope_type":"x"})", R"({"a":1e400,"envelope_type":"x"})"}) {
    ASSERT_FALSE(json::parse<json::Value>(text).has_value()) << text;
    EXPECT_EQ(json::peek_member(text, "envelope_type")->text, "x") << text;
  }
  // Of a repeated member the peek takes the first; the typed read then refuses the text.
  EXPECT_EQ(json::peek_member(R"({"envelope_type":"a","envelope_type":"b"})", "envelope_type")->text, "a");
}

}  // namespace
}  // namespace kestrum
