#include "codec/rfc3339.hpp"

#include "codec/utf8.hpp"

namespace kestrum::codec {

namespace {

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !literal(s, pos, '-') || !digits(s, pos, 2, month) || !literal(s, pos, '-') ||
      !digits(s, pos, 2, day))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (pos >= s.size()) return false;
  next_code_point(s, pos);  // the separator, whatever it is
  if (pos > s.size()) return false;
  if (!digits(s, pos, 2, hour) || !literal(s, pos, ':') || !digits(s, pos, 2, minute) || !literal(s, pos, ':') ||
      !digits(s, pos, 2, second))
    return false;
  if (hour > 23 || minute > 59 || second > 60) return false;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  char zone = s[pos++];
  if (zone == 'Z' || zone == 'z') return pos == s.size();
  if (zone != '+' && zone != '-') return false;
  int offset_hour, offset_minute;
  if (!digits(s, pos, 2, offset_hour) || !literal(s, pos, ':') || !digits(s, pos, 2, offset_minute)) return false;
  return offset_hour < 24 && offset_minute < 60 && pos == s.size();
}

}  // namespace kestrum::codec
