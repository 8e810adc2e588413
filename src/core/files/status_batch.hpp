// The metadata of many names of one directory, taken on several threads. Where a file
// system's metadata is not in memory, each fstatat waits for a read of the disk: several
// threads keep several of those reads in flight where one would wait for each in turn.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <span>

namespace kestrum {

class StatusBatch {
 public:
  // A name to look at, and what was found: its status, or the errno that fstatat gave.
  struct Entry {
    const char* name = nullptr;
    struct stat status{};
    int error = 0;
  };

  // `threads` counts the calling thread: with 0 or 1 it takes every status itself.
  explicit StatusBatch(size_t threads);
  ~StatusBatch();
  StatusBatch(const StatusBatch&) = delete;
  StatusBatch& operator=(const StatusBatch&) = delete;

  // fstatat(directory, name, AT_SYMLINK_NOFOLLOW) for every entry, the calling thread
  // taking its share; returns when all are taken.
  void take(int directory, std::span<Entry> entries);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrum
