/*
 * Orders version texts by cutting both into alternating runs of digits and other bytes and
 * comparing them pairwise until one pair differs.
 */
#include "release/versions.hpp"

namespace kestrum::release {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The run that starts `text`, removed from it.
std::string_view next_run(std::string_view& text) {
  // Reads the first byte unchecked, so the text must not be empty; the caller's loop condition
  // ensures that.
  size_t n = 1;
  const bool digits = is_digit(text[0]);
  while (n < text.size() && is_digit(text[n]) == digits) ++n;
  std::string_view run = text.substr(0, n);
  text.remove_prefix(n);
  return run;
}

int compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer run is the larger number. Nothing is converted to an
  // integer, so long runs cannot overflow: "10" beats "9" on length alone.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const bool a_digits = is_digit(a[0]), b_digits = is_digit(b[0]);
    const std::string_view x = next_run(a), y = next_run(b);
    int order = 0;
    if (a_digits && b_digits) order = compare_numbers(x, y);
    else if (a_digits != b_digits) order = a_digits ? -1 : 1;  // a number before a word, as sort -V
    else order = x.compare(y);
    if (order != 0) return order < 0 ? -1 : 1;
  }
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

}  // namespace kestrum::release
