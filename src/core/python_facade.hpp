// Assembling a capture envelope from a session and its segments.
#pragma once

#include <vector>

#include "capture.hpp"
#include "envelope/models.hpp"

namespace kestrum::python_facade {

// The unsigned envelope, committing to every segment payload with BLAKE3; carries the
// seed attestation. Never fails and does not validate.
envelope::CaptureEnvelope build_capture_envelope(const capture::CaptureSessionInput& session,
                                                 const std::vector<capture::CapturedSegment>& segments,
                                                 envelope::Attestation seed);

}  // namespace kestrum::python_facade
