/*
 * Judges bucket objects for a release in two steps around the caller's own reading. The caller
 * asks `reusable_objects` which entries the previous release vouches for, reads and hashes the
 * rest, then hands everything to `object_walk`, which checks that states and entries match and
 * repacks them as a folder walk's result. Both refuse a state without an ETag.
 */
#include "release/objects.hpp"

namespace kestrum::release {

namespace {

constexpr std::string_view kContext = "release objects";

}  // namespace

Result<std::vector<DigestedEntry>> reusable_objects(const std::vector<FileState>& objects, const ReuseBase& reuse,
                                                    bool need_sha256) {
  // May be shorter than `objects`: those without a match are skipped, so match results by path,
  // not by index.
  std::vector<DigestedEntry> out;
  for (const auto& object : objects) {
    if (!object.etag || object.etag->empty())
      return fail(KestrumError::validation(kContext, "the state of " + object.path + " has no ETag"));
    const auto* previous = reuse.reusable_object(object, need_sha256);
    if (!previous) continue;
    DigestedEntry entry;
    // Assigns only the base part; the SHA-256 lives in the derived type and comes from the
    // previous state, even when `need_sha256` is false.
    static_cast<dataset::SourceFileEntry&>(entry) = previous->entry;
    entry.sha256 = previous->state.sha256;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<FolderFiles> object_walk(ObjectWalk walk) {
  if (walk.objects.size() != walk.entries.size())
    return fail(KestrumError::validation(kContext, std::to_string(walk.entries.size()) + " entries for " +
                                                      std::to_string(walk.objects.size()) + " objects"));
  for (size_t i = 0; i < walk.objects.size(); ++i) {
    FileState& object = walk.objects[i];
    const DigestedEntry& entry = walk.entries[i];
    if (entry.source_uri != object.path || entry.byte_length != object.size)
      return fail(KestrumError::validation(kContext, "the entry of " + entry.source_uri + " (" +
                                                         std::to_string(entry.byte_length) + " bytes) is not of " +
                                                         object.path + " (" + std::to_string(object.size) + " bytes)"));
    if (!object.etag || object.etag->empty())
      return fail(KestrumError::validation(kContext, "the state of " + object.path + " has no ETag"));
    // Stored in the state too, because the next release takes a reused object's SHA-256 from
    // there.
    object.sha256 = entry.sha256;
  }
  FolderFiles files;
  files.source_files = std::move(walk.entries);
  files.reused_files = walk.reused_files;
  files.hashed_bytes = walk.hashed_bytes;
  files.walked_at_ns = walk.walked_at_ns;
  files.file_states = std::move(walk.objects);
  return files;
}

}  // namespace kestrum::release
