// The inputs of a capture session: its descriptive fields and its captured segments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "envelope/models.hpp"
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

// The descriptive fields of a capture session: the capture envelope's own fields, without
// what the builder derives from the segments, the envelope type and the attestations.
struct CaptureSessionInput : CaptureEnvelope {
  static constexpr std::string_view json_name = "CaptureSessionInput";
  static constexpr auto json_fields() {
    return json::fields_without<&CaptureEnvelope::json_fields, "envelope_type", "segment_ids", "segment_hashes",
                                "rolling_hash_state", "content_root_hash", "content_commitment_profile",
                                "chunk_size", "leaf_count", "attestations">();
  }
};

}  // namespace kestrum::envelope
