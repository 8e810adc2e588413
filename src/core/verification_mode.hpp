// How thoroughly a publish envelope is verified.
#pragma once

#include <string_view>

#include "error.hpp"

namespace kestrum {

enum class VerificationMode { Sampled, Full };

// "sampled" or "full", exactly (context "parse verification mode").
inline Result<VerificationMode> parse_verification_mode(std::string_view text) {
  if (text == "sampled") return VerificationMode::Sampled;
  if (text == "full") return VerificationMode::Full;
  return fail(KestrumError::validation("parse verification mode", "mode must be 'sampled' or 'full'"));
}

}  // namespace kestrum
