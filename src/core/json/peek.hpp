// A look at one member of a JSON document's top-level object, taken without building the
// document, for texts whose record type depends on what they hold (an envelope's
// `envelope_type`, say). The whole text is still checked to be JSON.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Where the value of the member `key` of the object at the top of `text` (compact JSON
// the core wrote: no white space) starts and ends, or nothing when it has no such member.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};
std::optional<Span> member_value(std::string_view text, std::string_view key);

// A compact record's text cut where its array member `key` (written empty, "[]") holds
// its elements: what comes up to and with the '[', and what comes from the ']'. A
// document too large to hold is written as the first part, its elements, and the second;
// the result is the record's text with those elements. Nothing when the record has no
// such empty array.
struct AroundArray {
  std::string_view before;
  std::string_view after;
};
std::optional<AroundArray> around_empty_array(std::string_view text, std::string_view key);

}  // namespace kestrum::json
