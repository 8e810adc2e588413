// Hashing the files a walk (or an open beneath a folder) found, through the descriptors
// it opened: on the calling thread, or on n threads where the calling thread queues small
// files (a few per thread, each an open descriptor) for n - 1 helpers and hashes a large
// file itself on all n threads once the queue is empty. Each file's outcome is kept,
// failures too: what a failure means is the caller's to decide. On request each file's
// SHA-256 comes from the same read.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dataset/source_manifest.hpp"
#include "error.hpp"
#include "files/roots.hpp"
#include "files/walk.hpp"
#include "hash32.hpp"
#include "release/listing.hpp"

namespace kestrum::release {

// Threads that open small files at once (or take their metadata): past a few, threads
// doing little but opening files contend in the kernel (for the process's table of
// descriptors, for the lists of cached names) more than they add.
inline constexpr uint64_t kSmallFileThreads = 8;

// A listing entry's modification time: the whole seconds of `modified`, RFC 3339 UTC.
std::string observed_mtime(const struct timespec& modified);

// What hashing one file gave.
struct HashedFile {
  size_t index = 0;      // as the caller numbered it
  std::string relative;  // its path under the folder
  uint64_t size = 0;     // its length when it was opened
  struct timespec modified {};
  struct stat status {};  // what fstat said when it was opened
  std::optional<Hash32> root;  // absent when it could not be hashed
  std::optional<Hash32> sha256;  // when asked for, with the root
  std::string failure;         // why ("changed while it was read", an OS error), when absent
  bool reused = false;         // not hashed: its root is a previous release's (in `entry`)
  // Its listing entry (modification time in whole seconds, RFC 3339) with its SHA-256
  // when that was hashed, made by the thread that hashed it; with `root`.
  DigestedEntry entry;
};

class FileHasher {
 public:
  explicit FileHasher(FileThreads threads, bool with_sha256 = false);
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // Hashes `file` now or later. Fails only when the caller asked to stop.
  Result<void> add(size_t index, WalkedFile&& file);
  // Opens `file` where it is hashed, and hashes it now or later; a file that cannot be
  // opened is an outcome like one that cannot be read.
  Result<void> add(size_t index, UnopenedFile&& file);
  // An outcome that needed no hashing (a file whose root is known), kept with the rest.
  void add_done(HashedFile&& outcome);
  // Every outcome, in no particular order, once all are in.
  Result<std::vector<HashedFile>> finish();

  // For a caller that numbers the files 0, 1, 2, ... in the order it writes them: hands
  // `sink` the outcomes ready so far whose earlier ones all were, in that order, and
  // keeps only those that came early (a few per thread). A failure of the sink is
  // returned at once.
  using Sink = std::function<Result<void>(HashedFile&&)>;
  Result<void> deliver_in_order(const Sink& sink);
  // Waits for every file, then hands over the rest in order.
  Result<void> finish_in_order(const Sink& sink);

 private:
  struct Pool;
  Result<void> hand_over(std::vector<HashedFile>&& outcomes, const Sink& sink);
  FileThreads threads_;
  bool with_sha256_;
  std::vector<HashedFile> done_;  // when hashing on the calling thread
  std::unique_ptr<Pool> pool_;
  std::map<size_t, HashedFile> early_;  // outcomes waiting for earlier ones
  size_t next_ = 0;                     // the index handed over next
};

}  // namespace kestrum::release
