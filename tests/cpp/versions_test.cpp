#include <gtest/gtest.h>

#include "release/versions.hpp"

namespace kestrum::release {
namespace {

// A line's versions come in the order people write them: numbers by value, words by
// their bytes, a version that is a prefix of another first.
TEST(Versions, OrderAsPeopleReadThem) {
  const char* ascending[] = {"0", "1", "1.2", "1.9", "1.10", "2", "2a", "2b", "10", "2026-12-01", "2026-12-14",
                             "v1", "v2", "v10"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_versions(ascending[i], ascending[i + 1]), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(ascending[i + 1], ascending[i]), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(compare_versions("7", "7"), 0);
  EXPECT_EQ(compare_versions("01", "1"), 0);  // the same number
  EXPECT_EQ(compare_versions("", ""), 0);
  EXPECT_LT(compare_versions("", "1"), 0);
  EXPECT_LT(compare_versions("99999999999999999999998", "99999999999999999999999"), 0);  // past 64 bits
}

}  // namespace
}  // namespace kestrum::release
