/*
 * Hashes a session's segments in one pass and fills in the envelope members that follow from them.
 * Two BLAKE3 states run side by side, one over the payloads and one over their digests, so the
 * order of the segments affects both results.
 */
#include "envelope/capture_builder.hpp"

#include <algorithm>

#include "codec/hex.hpp"
#include "content/content.hpp"
#include "crypto/blake3.hpp"

namespace kestrum::envelope {

namespace {

// Fixes the byte order, so hosts of either endianness hash alike: 258 goes in as 02 01 and six
// zero bytes.
void update_u64_le(crypto::Blake3& h, uint64_t v) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(bytes, sizeof bytes);
}

}  // namespace

envelope::CaptureEnvelope build_capture_envelope(const envelope::CaptureSessionInput& session,
                                                 const std::vector<envelope::CapturedSegment>& segments,
                                                 envelope::Attestation seed) {
  // Copies the session's envelope part. Its segment lists must be empty, since the loop appends to
  // them.
  CaptureEnvelope e = session;
  crypto::Blake3 rolling;  // length (u64 LE) then payload, per segment
  crypto::Blake3 root;     // index (u64 LE) then digest, per segment
  uint64_t largest = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& payload = segments[i].payload;
    Hash32 digest = crypto::blake3(payload);
    e.segment_ids.push_back(segments[i].segment_id);
    e.segment_hashes.push_back(codec::hex_encode(digest));
    // Without the length, segments "ab", "c" and "a", "bc" would give the same hash.
    update_u64_le(rolling, payload.size());
    rolling.update(payload.data(), payload.size());
    update_u64_le(root, i);
    root.update(digest.data(), digest.size());
    largest = std::max<uint64_t>(largest, payload.size());
  }
  e.envelope_type = envelope::CaptureEnvelope::kind;
  e.rolling_hash_state = codec::hex_encode(rolling.finalize());
  e.content_root_hash = codec::hex_encode(root.finalize());
  e.content_commitment_profile = content::kBlake3RootProfile;
  // Payloads of 3, 10 and 7 bytes give 10.
  e.chunk_size = segments.empty() ? 1 : largest;
  e.leaf_count = segments.size();
  e.attestations = {std::move(seed)};
  return e;
}

}  // namespace kestrum::envelope
