// The inputs of a capture session: its descriptive fields and its captured segments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace kestrum::envelope {

struct CapturedSegment {
  std::string segment_id;
  std::vector<uint8_t> payload;

  static constexpr std::string_view json_name = "CapturedSegment";
  static constexpr auto json_fields() {
    return std::tuple{json::field("segment_id", &CapturedSegment::segment_id),
                      json::field("payload", &CapturedSegment::payload)};
  }
};

struct CaptureSessionInput {
  std::string schema_version;
  std::string issued_at;
  std::string subject_id;
  std::string capture_role;
  std::string capture_actor_id;
  std::string capture_system_id;
  std::string capture_window;
  std::vector<std::string> input_refs;
  std::vector<std::string> output_refs;
  std::optional<std::string> content_descriptor_ref;
  std::optional<std::string> content_descriptor_hash;
  std::string key_id;
  std::optional<std::string> policy_profile_id;

  static constexpr std::string_view json_name = "CaptureSessionInput";
  static constexpr auto json_fields() {
    using S = CaptureSessionInput;
    using json::field;
    return std::tuple{field("schema_version", &S::schema_version),
                      field("issued_at", &S::issued_at),
                      field("subject_id", &S::subject_id),
                      field("capture_role", &S::capture_role),
                      field("capture_actor_id", &S::capture_actor_id),
                      field("capture_system_id", &S::capture_system_id),
                      field("capture_window", &S::capture_window),
                      field("input_refs", &S::input_refs),
                      field("output_refs", &S::output_refs),
                      field("content_descriptor_ref", &S::content_descriptor_ref),
                      field("content_descriptor_hash", &S::content_descriptor_hash),
                      field("key_id", &S::key_id),
                      field("policy_profile_id", &S::policy_profile_id)};
  }
};

}  // namespace kestrum::envelope
