/*
 * Walks a JSON text with the reader to report on one top-level member without building a value,
 * and separately finds where a container closes by counting brackets. The walk goes on to the end
 * of the text, so a syntax error after the wanted member still fails the call. The bracket count
 * checks no syntax.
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
    // The first occurrence decides: in {"a":"x","a":"y"} the second value is skipped and text
    // stays x.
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
      // Steps over the escaped character, so the quote in \" does not end the string.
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

}  // namespace kestrum::json
