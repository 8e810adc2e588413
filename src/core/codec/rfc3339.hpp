// RFC 3339 date-time texts.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::codec {

// A full date-time with offset: "YYYY-MM-DD", one separator character of any kind,
// "hh:mm:ss", an optional fraction ("." and at least one digit), then "Z"/"z" or
// "+hh:mm"/"-hh:mm" (hours below 24, minutes below 60), and nothing after. The date must
// exist in the calendar; hours run to 23, minutes to 59, seconds to 60 (a leap second).
bool is_rfc3339(std::string_view text);

// A moment: seconds since 1970-01-01T00:00:00Z and nanoseconds; ordered.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

// "YYYY-MM-DDThh:mm:ssZ" for `seconds` since 1970-01-01T00:00:00Z, for the years 1000 to
// 9999 (where the text is always this long); nothing outside them. Takes no lock and
// reads no locale, unlike gmtime_r and strftime.
std::optional<std::string> utc_seconds_text(int64_t seconds);

// The moment an RFC 3339 text names (its offset applied), or nothing when it is not one.
std::optional<Instant> rfc3339_instant(std::string_view text);

}  // namespace kestrum::codec
