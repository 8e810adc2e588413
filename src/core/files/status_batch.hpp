// The metadata of many names of one directory, taken on helper threads while the caller
// goes on. Where a file system's metadata is not in memory, each fstatat waits for a read
// of the disk (and where it is, each still costs a lookup among millions of cached
// names): helpers keep several in flight, in the order the caller will ask for them, so
// the caller mostly finds each one taken already.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "files/admission.hpp"

namespace kestrum {

class StatusBatch {
 public:
  // A name to look at, and what was found: its status, or the errno that fstatat gave.
  struct Entry {
    std::string name;
    struct stat status {};
    int error = 0;
  };

  // One directory's entries being taken, claimed a few at a time in order by whichever
  // thread is free (the caller too, when it asks for one nobody has claimed yet). It
  // holds the directory open and its entries until the last thread leaves it.
  class Pending {
   public:
    Pending(std::shared_ptr<const FileHandle> directory, std::vector<Entry> entries);
    // Entry `i`, once taken.
    const Entry& get(size_t i);
    // Takes the next few unclaimed entries; false when none is left.
    bool take_some();
    size_t size() const { return entries_.size(); }

   private:
    std::shared_ptr<const FileHandle> directory_;
    std::vector<Entry> entries_;
    std::atomic<size_t> next_{0};
    std::unique_ptr<std::atomic<uint8_t>[]> done_;  // per claim
  };

  // `threads` counts the calling thread: with 0 or 1 every status is taken at start.
  explicit StatusBatch(size_t threads);
  ~StatusBatch();
  StatusBatch(const StatusBatch&) = delete;
  StatusBatch& operator=(const StatusBatch&) = delete;

  // fstatat(directory, name, AT_SYMLINK_NOFOLLOW) for every entry, begun on the helpers.
  std::shared_ptr<Pending> start(std::shared_ptr<const FileHandle> directory, std::vector<Entry> entries);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kestrum
