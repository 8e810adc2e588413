/*
 * Looks up top-level members of a JSON text in two ways. One walks the whole text with `Reader`,
 * so syntax errors anywhere are reported and keys are decoded. The other scans bytes for brackets
 * and quotes, checks almost nothing, and yields positions or views into the caller's text, which
 * must outlive them; it depends on compact, well-formed input.
 */
#include "json/peek.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kestrum::json {

std::expected<MemberPeek, std::string> peek_member(std::string_view text, std::string_view key) {
  Reader r(text);
  MemberPeek peek;
  auto failed = [&] { return std::unexpected(r.error_text()); };
  if (r.parse_whitespace() != '{') {
    // A top-level value that is not an object is still read to its end, then returned with both
    // flags false rather than as an error.
    if (!r.ignore_value() || !r.end()) return failed();
    return peek;
  }
  peek.object = true;
  if (!r.enter_nested()) return failed();
  r.eat();
  bool first = true;
  std::string name;
  for (;;) {
    bool has;
    if (!r.has_next_key(first, has)) return failed();
    if (!has) break;
    r.eat();
    if (!r.parse_str(name) || !r.parse_object_colon()) return failed();
    // With a repeated key the first occurrence decides the result; later ones are only validated.
    if (name == key && !peek.present) {
      peek.present = true;
      if (r.parse_whitespace() == '"') {
        r.eat();
        std::string value;
        if (!r.parse_str(value)) return failed();
        peek.text = std::move(value);
        continue;
      }
    }
    // Other members, and a matching member whose value is not a string, are passed over here; the
    // latter leaves `present` set and `text` empty.
    if (!r.ignore_value()) return failed();
  }
  r.leave_nested();
  if (!r.end_map() || !r.end()) return failed();
  return peek;
}

size_t container_end(std::string_view text, size_t at) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Past the string's plain bytes at once: strings are most of a document.
      i += plain_run(text.substr(i));
      if (i == text.size()) break;
      // Steps over the escaped byte, so that `\"` does not close the string.
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

namespace {

// Just past the string that opens at `at`.
size_t string_end(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    i += plain_run(text.substr(i));
    if (i >= text.size()) break;
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

size_t value_end(std::string_view text, size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '{' || text[at] == '[') return container_end(text, at);
  if (text[at] == '"') return string_end(text, at);
  // A number, `true`, `false` or `null` runs up to the next delimiter, which is not part of the
  // value.
  const size_t end = text.find_first_of(",}]", at);
  return end;
}

}  // namespace

std::optional<Span> member_value(std::string_view text, std::string_view key) {
  if (text.empty() || text[0] != '{') return std::nullopt;
  size_t i = 1;
  while (i < text.size() && text[i] == '"') {
    const size_t key_end = string_end(text, i);
    if (key_end == std::string_view::npos || key_end >= text.size() || text[key_end] != ':') return std::nullopt;
    // The name is compared as written, with escapes undecoded. For `{"ab":1}`, `i` is 1 and
    // `key_end` 5, giving two bytes from 2.
    const std::string_view name = text.substr(i + 1, key_end - i - 2);
    const size_t begin = key_end + 1, end = value_end(text, begin);
    if (end == std::string_view::npos) return std::nullopt;
    if (name == key) return Span{begin, end};
    i = end;
    if (i < text.size() && text[i] == ',') ++i;
  }
  return std::nullopt;
}

std::optional<AroundArray> around_empty_array(std::string_view text, std::string_view key) {
  auto value = member_value(text, key);
  if (!value || text.substr(value->begin, value->end - value->begin) != "[]") return std::nullopt;
  // `{"n":1,"a":[]}` with key `a` splits into `{"n":1,"a":[` and `]}`.
  return AroundArray{text.substr(0, value->begin + 1), text.substr(value->begin + 1)};
}

}  // namespace kestrum::json
