/*
 * Converts between date-time texts and seconds since 1970 using integer arithmetic alone. Parsing
 * moves a single position through the text with small readers, gives up at the first mismatch, and
 * turns the date into a day count; writing runs the same calendar arithmetic backwards. Both
 * directions count years from 1 March in eras of 400 years (146097 days), which puts the leap day
 * at the end of a year.
 */
#include "codec/rfc3339.hpp"

#include <algorithm>

#include "codec/utf8.hpp"

namespace kestrum::codec {

namespace {

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& value) {
  // On failure pos stays where it was, though value may already hold part of a number.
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
  // The month indexes the table, so it must be 1 to 12 before this is called.
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

namespace {

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before.
  y -= m <= 2;
  // Division truncates toward zero; the - 399 makes it round down for negative years, so yoe stays
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * k + 2) / 5 is the number of days before month k counted from March: for April, k = 1
  // gives 155 / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count of 1970-01-01 from 0000-03-01, so 1970-01-01 yields 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::string> utc_seconds_text(int64_t seconds) {
  // 1000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
  constexpr int64_t kFirst = -30610224000, kEnd = 253402300800;
  if (seconds < kFirst || seconds >= kEnd) return std::nullopt;
  // Rounds down before 1970 as well: -1 gives day -1 and second 86399, which is
  // 1969-12-31T23:59:59Z.
  const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const int64_t of_day = seconds - days * 86400;
  // The date of a day count (the inverse of days_from_civil).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months run from March as 0: day 31 gives mp = 1, which is 1 April.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year: January and February belong to the next calendar year.
  const auto year = static_cast<unsigned>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
  std::string text = "0000-00-00T00:00:00Z";
  auto put = [&text](size_t at, unsigned value, size_t width) {
    // Fills from the right over the full width, so 7 in two places becomes "07".
    for (size_t i = width; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, static_cast<unsigned>(of_day / 3600), 2);
  put(14, static_cast<unsigned>(of_day / 60 % 60), 2);
  put(17, static_cast<unsigned>(of_day % 60), 2);
  return text;
}

std::optional<Instant> rfc3339_instant(std::string_view s) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !literal(s, pos, '-') || !digits(s, pos, 2, month) || !literal(s, pos, '-') ||
      !digits(s, pos, 2, day))
    return std::nullopt;
  // The month is tested first because days_in_month indexes by it.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (pos >= s.size()) return std::nullopt;
  next_code_point(s, pos);  // the separator, whatever it is
  if (pos > s.size()) return std::nullopt;
  if (!digits(s, pos, 2, hour) || !literal(s, pos, ':') || !digits(s, pos, 2, minute) || !literal(s, pos, ':') ||
      !digits(s, pos, 2, second))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".25" gives 250000000. After nine digits the scale
    // is 0: further digits are accepted but cut off, not rounded.
    uint32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  char zone = s[pos++];
  int64_t offset = 0;
  if (zone == 'Z' || zone == 'z') {
    if (pos != s.size()) return std::nullopt;
  } else {
    if (zone != '+' && zone != '-') return std::nullopt;
    int offset_hour, offset_minute;
    if (!digits(s, pos, 2, offset_hour) || !literal(s, pos, ':') || !digits(s, pos, 2, offset_minute))
      return std::nullopt;
    if (offset_hour >= 24 || offset_minute >= 60 || pos != s.size()) return std::nullopt;
    // The offset is subtracted below, as local time runs ahead of UTC for '+': 12:00:00+02:00 is
    // 10:00:00Z.
    offset = (offset_hour * 3600 + offset_minute * 60) * (zone == '+' ? 1 : -1);
  }
  // A leap second counts as the last second of its minute.
  const int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                          hour * 3600 + minute * 60 + std::min(second, 59) - offset;
  return Instant{seconds, nanos};
}

bool is_rfc3339(std::string_view s) {
  return rfc3339_instant(s).has_value();
}

}  // namespace kestrum::codec
