// How a published release's files are kept in its bucket. In the objects layout every
// version of a line lives under one prefix and each file is stored once, by its content
// root (PREFIX/objects/ROOT), so a new version sends only the files no earlier one
// stored; in the paths layout each file is at its path (PREFIX/PATH: the prefix is the
// delivered folder), and in a bucket that keeps versions each object's version id is
// recorded, so that every later read of the release pins it. The release's listing says
// which content each path has; this document, published beside it, says where.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "json/fields.hpp"

namespace kestrum::release {

inline constexpr std::string_view kBucketLayoutType = "kestrum_bucket_layout_v1";
inline constexpr std::string_view kObjectsLayout = "objects";
inline constexpr std::string_view kPathsLayout = "paths";

// The version of the object a path was published as, in a bucket that keeps versions.
struct StoredVersion {
  std::string path;
  std::string version_id;

  static constexpr std::string_view json_name = "StoredVersion";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &StoredVersion::path),
                      json::field("version_id", &StoredVersion::version_id)};
  }
};

struct BucketLayout {
  std::string layout_type;
  std::string layout;                        // kObjectsLayout or kPathsLayout
  std::vector<StoredVersion> version_ids;    // paths layout in a bucket that keeps versions

  static constexpr std::string_view json_name = "BucketLayout";
  static constexpr auto json_fields() {
    using L = BucketLayout;
    return std::tuple{json::field("layout_type", &L::layout_type), json::field("layout", &L::layout),
                      json::field_default_empty("version_ids", &L::version_ids)};
  }
};

// Reads a layout document strictly: its type and layout known, version ids only in the
// paths layout, each for a path a listing can hold, once (Validation errors under
// "read bucket layout").
Result<BucketLayout> read_bucket_layout(std::string_view text);

}  // namespace kestrum::release
