// Releases that continue: a file whose metadata is what it was when the previous release
// walked it takes its content root from the previous listing instead of being hashed.
// The previous release must verify first (its listing committed by its checkpoint, its
// signatures, the metadata record signed by its key). Metadata vouch for bytes only
// where they cannot be the same for other bytes: same path, size, modification and
// change times in nanoseconds, inode and device; and both times older than the previous
// walk by more than the coarsest time granularity of common file systems (a file changed
// twice within one tick of its clock, the second time after the walk read it, keeps its
// times: the "racily clean" rule of version control indexes).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dataset/source_manifest.hpp"
#include "envelope/attestation.hpp"
#include "error.hpp"
#include "json/fields.hpp"

namespace kestrum::dataset {
struct DatasetProvenanceBundle;
}

namespace kestrum::release {

inline constexpr std::string_view kStateType = "kestrum_release_state_v1";
// A file whose modification or change time is within this of the previous walk's start
// (or later) is hashed again: 2 s covers file systems whose times tick in seconds (FAT
// has 2 s, ext3 and HFS+ 1 s; ext4 and XFS tick with the kernel's coarse clock).
inline constexpr int64_t kRacyWindowNs = 2'000'000'000;

// What a file was when a release walked it, and its SHA-256 when that was asked for
// (the next release reuses it with the root). An object in a bucket has its ETag (and
// version id where the bucket keeps versions) instead of inode, device and change time
// (zero), and its LastModified as modification time.
struct FileState {
  std::string path;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> etag;
  std::optional<std::string> version_id;

  static constexpr std::string_view json_name = "FileState";
  static constexpr auto json_fields() {
    using F = FileState;
    using json::field;
    return std::tuple{field("path", &F::path),         field("size", &F::size),   field("mtime_ns", &F::mtime_ns),
                      field("ctime_ns", &F::ctime_ns), field("inode", &F::inode), field("device", &F::device),
                      json::field_omitted_when_absent("sha256", &F::sha256),
                      json::field_omitted_when_absent("etag", &F::etag),
                      json::field_omitted_when_absent("version_id", &F::version_id)};
  }

  static FileState of(std::string path, const struct stat& st);
};

// The metadata a release's walk saw, for the next release to reuse roots by; signed by
// the release's key, and bound to its listing by the listing's content root.
struct ReleaseState {
  std::string state_type;
  std::string listing_root;
  int64_t walked_at_ns = 0;  // when the walk started (CLOCK_REALTIME)
  std::vector<FileState> files;
  std::vector<envelope::Attestation> attestations;

  static constexpr std::string_view json_name = "ReleaseState";
  static constexpr auto json_fields() {
    using S = ReleaseState;
    using json::field;
    return std::tuple{field("state_type", &S::state_type), field("listing_root", &S::listing_root),
                      field("walked_at_ns", &S::walked_at_ns), field("files", &S::files),
                      field("attestations", &S::attestations)};
  }
};

// The state of a release of this listing, signed with the key (Validation errors under
// "sign release state").
Result<ReleaseState> sign_release_state(std::string_view listing_text, int64_t walked_at_ns,
                                        std::vector<FileState> files, std::string_view signing_key_hex,
                                        std::string_view signed_at);

// What a walk may reuse: the verified previous release's entries with the metadata its
// files had.
class ReuseBase {
 public:
  // Verifies the previous release (its listing against its own checkpoint and
  // signatures, its state against its key and listing); every failure is a Validation
  // error under "verify previous release", and nothing is reused.
  static Result<ReuseBase> make(const dataset::DatasetProvenanceBundle& bundle, std::string_view listing_text,
                                const ReleaseState& state);
  // The same for a previous release too large to hold, from its listing and file state
  // files: both are read once to be verified, then again, as streams, beside a walk that
  // asks for paths in byte order (each is found by moving forward; a path asked out of
  // order is simply not reused). A listing or state not in path order is read whole.
  static Result<ReuseBase> from_files(const dataset::DatasetProvenanceBundle& bundle, const std::string& listing_path,
                                      const std::string& state_path);
  // Once the walk is done: the files read beside it must be the bytes that verified (a
  // previous release changed meanwhile fails the release). Nothing to do for one held.
  Result<void> confirm() const;
  ReuseBase(ReuseBase&&) noexcept;
  ~ReuseBase();

  // A file of the previous release: its entry, and the state its walk saw.
  struct PreviousFile {
    FileState state;
    dataset::SourceFileEntry entry;
  };

  // The previous file at `path` that its metadata `st` vouch for, or null; with
  // `need_sha256`, only one whose SHA-256 the previous release knew.
  const PreviousFile* reusable(std::string_view path, const struct stat& st, bool need_sha256) const;
  // The previous object that `now` (an object's state: path, size, LastModified, ETag,
  // version id) vouches for, or null: the same ETag, version id, size and LastModified,
  // and a LastModified older than the previous walk by more than the racy window (a
  // store's clock and ours may differ by that much). Every write of an object gives it a
  // new LastModified (and, where kept, a new version id), so a replaced object never has
  // all of them the same.
  const PreviousFile* reusable_object(const FileState& now, bool need_sha256) const;

 private:
  struct Index;
  struct Streamed;
  explicit ReuseBase(std::unique_ptr<Index> index);
  const PreviousFile* find(std::string_view path) const;
  int64_t walked_at_ns() const;
  std::unique_ptr<Index> index_;
  std::unique_ptr<Streamed> streamed_;
};

}  // namespace kestrum::release
