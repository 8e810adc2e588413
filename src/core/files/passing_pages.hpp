// A large file written or read once, front to back, without keeping its pages in memory.
// A release of millions of files writes and reads gigabytes of documents; kept in the
// page cache they would push the folder's own metadata (the names and inodes that every
// open and stat of the walk needs) out of memory, and the next command over the same
// folder would find none of it there. Pages well behind the position are dropped a
// window at a time, written ones once they are on the disk; a file smaller than two
// windows keeps all of its pages.
#pragma once

#include <cstdint>

namespace kestrum {

class PassingPages {
 public:
  explicit PassingPages(int fd) : fd_(fd) {}

  // The file has been written up to `end` (from its start, in order).
  void written_to(uint64_t end);
  // The file has been read up to `end`.
  void read_to(uint64_t end);

  static constexpr uint64_t kWindow = 16 << 20;

 private:
  int fd_;
  uint64_t dropped_ = 0;  // pages before this are dropped
};

}  // namespace kestrum
