// The layout document of a release published in a bucket: read strictly, and refused when
// it names a layout, a path or a version that cannot be.
#include <gtest/gtest.h>

#include "release/bucket_layout.hpp"

namespace kestrum::release {
namespace {

std::string layout(const std::string& kind, const std::string& versions) {
  return "{\"layout_type\":\"kestrum_bucket_layout_v1\",\"layout\":\"" + kind + "\",\"version_ids\":[" + versions +
         "]}";
}

TEST(BucketLayout, ReadsEachLayoutAndRefusesWhatCannotBe) {
  auto objects = read_bucket_layout(layout("objects", ""));
  ASSERT_TRUE(objects) << objects.error().display();
  EXPECT_EQ(objects->layout, kObjectsLayout);
  auto paths = read_bucket_layout(layout("paths", "{\"path\":\"a/b.csv\",\"version_id\":\"v1\"}"));
  ASSERT_TRUE(paths) << paths.error().display();
  EXPECT_EQ(paths->version_ids.at(0).version_id, "v1");
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"another type", "{\"layout_type\":\"x\",\"layout\":\"objects\"}", "layout_type must be"},
      {"an unknown layout", layout("shards", ""), "unknown layout"},
      {"versions of objects", layout("objects", "{\"path\":\"a\",\"version_id\":\"v\"}"), "not by version"},
      {"a path outside", layout("paths", "{\"path\":\"../a\",\"version_id\":\"v\"}"), "version_ids[0].path"},
      {"a path twice", layout("paths", "{\"path\":\"a\",\"version_id\":\"v\"},{\"path\":\"a\",\"version_id\":\"w\"}"),
       "listed twice"},
      {"an empty version", layout("paths", "{\"path\":\"a\",\"version_id\":\"\"}"), "empty version id"},
      {"a repeated key", "{\"layout_type\":\"kestrum_bucket_layout_v1\",\"layout\":\"paths\",\"layout\":\"objects\"}",
       "duplicate field"},
  };
  for (const auto& c : cases) {
    auto read = read_bucket_layout(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().display().find(c.message), std::string::npos) << c.name << ": " << read.error().display();
  }
}

}  // namespace
}  // namespace kestrum::release
