// The order of a release line's versions. Versions are the publisher's own texts ("1",
// "2.10", "2026-12-14", "v3-rc1"), compared as people and `sort -V` compare them: the
// text is cut into runs of digits and runs of other bytes, digit runs compare as numbers
// (so "2" < "10" and "01" = "1"), other runs byte by byte, and a text that is a prefix of
// the other (in runs) comes first.
#pragma once

#include <string_view>

namespace kestrum::release {

// Negative, zero or positive as `a` comes before, with or after `b`.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace kestrum::release
