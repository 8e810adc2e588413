// A look at one member of a JSON document's top-level object, taken without building the
// document, for texts whose record type depends on what they hold (an envelope's
// `envelope_type`, say). The whole text is still checked to be JSON.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::json {

struct MemberPeek {
  bool object = false;             // the top-level value is an object
  bool present = false;            // ... that has the member
  std::optional<std::string> text;  // the member's value, when it is a string
};

// What the top level says about `key`; a text that is not JSON gives the reader's
// description, as parsing it into a generic value would.
std::expected<MemberPeek, std::string> peek_member(std::string_view text, std::string_view key);

// The end (just past its closing brace or bracket) of the object or array that opens at
// `at`, found by counting brackets outside strings, in a text already known to be JSON
// (one the core wrote, or read); npos when it does not close.
size_t container_end(std::string_view text, size_t at);

}  // namespace kestrum::json
