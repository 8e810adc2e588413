// Structural checks of the envelopes: every rule runs, in a fixed order, and each
// violation adds one message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "envelope/models.hpp"
#include "error.hpp"

namespace kestrum::envelope {

using Messages = std::vector<std::string>;

// Shared checks; each appends to `messages`.
void push_if_blank(Messages& messages, std::string_view field, const std::string& value);
void push_if_blank_option(Messages& messages, std::string_view field, const std::optional<std::string>& value);
void validate_rfc3339(Messages& messages, std::string_view field, const std::string& value);
void validate_start_mode(Messages& messages, const std::string& mode);
void validate_capture_role(Messages& messages, const std::string& role);
void validate_ref_hash_pair(Messages& messages, std::string_view ref_name, std::string_view hash_name,
                            const std::optional<std::string>& ref, const std::optional<std::string>& hash);

// Every violation, in rule order; empty when the envelope is valid.
Messages validate(const CaptureEnvelope& envelope);
Messages validate(const TransformEnvelope& envelope);
Messages validate(const PublishEnvelope& envelope);

// `validate` as one ValidationList error under `context` (such as "validate publish
// envelope").
template <class Envelope>
Result<void> validate_envelope(const Envelope& envelope, std::string_view context) {
  Messages messages = validate(envelope);
  if (messages.empty()) return {};
  return fail(KestrumError::validation_list(context, std::move(messages)));
}

}  // namespace kestrum::envelope
