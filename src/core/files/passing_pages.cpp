#include "files/passing_pages.hpp"

#include <fcntl.h>

namespace kestrum {

void PassingPages::written_to(uint64_t end) {
  // The window before the last is on its way to the disk already (the writer starts
  // writeback as it goes): wait for it, then drop it. Only a hint either way: a failed
  // write is the flush's to report.
  while (end >= dropped_ + 2 * kWindow) {
    const auto from = static_cast<off_t>(dropped_);
    ::sync_file_range(fd_, from, kWindow,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(fd_, from, kWindow, POSIX_FADV_DONTNEED);
    dropped_ += kWindow;
  }
}

void PassingPages::read_to(uint64_t end) {
  while (end >= dropped_ + 2 * kWindow) {
    ::posix_fadvise(fd_, static_cast<off_t>(dropped_), kWindow, POSIX_FADV_DONTNEED);
    dropped_ += kWindow;
  }
}

}  // namespace kestrum
