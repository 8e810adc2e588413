// RFC 3339 date-time texts.
#pragma once

#include <string_view>

namespace kestrum::codec {

// A full date-time with offset: "YYYY-MM-DD", one separator character of any kind,
// "hh:mm:ss", an optional fraction ("." and at least one digit), then "Z"/"z" or
// "+hh:mm"/"-hh:mm" (hours below 24, minutes below 60), and nothing after. The date must
// exist in the calendar; hours run to 23, minutes to 59, seconds to 60 (a leap second).
bool is_rfc3339(std::string_view text);

}  // namespace kestrum::codec
