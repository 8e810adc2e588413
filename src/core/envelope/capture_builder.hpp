// Assembling a capture envelope from a session and its segments.
#pragma once

#include <vector>

#include "envelope/capture_input.hpp"
#include "envelope/models.hpp"

namespace kestrum::envelope {

// The unsigned envelope, committing to every segment payload with BLAKE3; carries the
// seed attestation. Never fails and does not validate.
envelope::CaptureEnvelope build_capture_envelope(const envelope::CaptureSessionInput& session,
                                                 const std::vector<envelope::CapturedSegment>& segments,
                                                 envelope::Attestation seed);

}  // namespace kestrum::envelope
