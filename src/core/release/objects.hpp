// Releases of objects in a bucket: the objects are listed and read by the caller (over
// the store's protocol), and judged here as the walk judges files. An object's state is
// its path, size, LastModified, ETag and version id; with a verified previous release,
// an object whose state is what the previous release saw takes its entry from there
// unread, and the state of every object is kept for the next release.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "json/fields.hpp"
#include "release/folder.hpp"
#include "release/listing.hpp"
#include "release/reuse.hpp"

namespace kestrum::release {

// What the caller found: every object's state (in the listing's order) and its entry
// (hashed now, or reused), how many were reused and how many bytes read, and when the
// listing of the objects started.
struct ObjectWalk {
  std::vector<FileState> objects;
  std::vector<DigestedEntry> entries;
  uint64_t reused_files = 0;
  uint64_t hashed_bytes = 0;
  int64_t walked_at_ns = 0;

  static constexpr std::string_view json_name = "ObjectWalk";
  static constexpr auto json_fields() {
    using W = ObjectWalk;
    using json::field;
    return std::tuple{field("objects", &W::objects), field("entries", &W::entries),
                      field("reused_files", &W::reused_files), field("hashed_bytes", &W::hashed_bytes),
                      field("walked_at_ns", &W::walked_at_ns)};
  }
};

// The entries of `objects` that the previous release vouches for (ReuseBase), with the
// SHA-256 it knew; in the objects' order. Validation errors under "release objects" for
// a state that is not an object's (no ETag).
Result<std::vector<DigestedEntry>> reusable_objects(const std::vector<FileState>& objects, const ReuseBase& reuse,
                                                    bool need_sha256);

// The walk of the objects as a folder walk's result (its file states are what the next
// release reuses by). Validation errors under "release objects": entries that are not
// the objects' (another count, path or size).
Result<FolderFiles> object_walk(ObjectWalk walk);

}  // namespace kestrum::release
