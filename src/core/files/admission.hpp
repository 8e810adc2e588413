// Admitting and reading the files that callers name by path: regular files only, never
// a symbolic link, opened so that a link swapped in after admission is still refused.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kestrum {

// An operating-system failure (or an invalid-input failure of the same sort), as text:
// the system's description and " (os error N)", or the invalid-input message alone.
struct OsError {
  std::string text;
};
template <class T>
using OsResult = std::expected<T, OsError>;

// "No such file or directory (os error 2)".
OsError os_error(int errno_value);

// An open file descriptor, closed when dropped.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&&) = delete;
  ~FileHandle();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The metadata of `path` itself (a final symbolic link is not followed).
OsResult<struct stat> lstat_path(const std::string& path);

// Whether opening a path may follow a symbolic link in its final component.
enum class FinalLink { Refuse, Follow };

// Opens a file for reading (by default without following a final symbolic link) and
// refuses anything but a regular file ("path must reference a regular file"). A FIFO
// does not block the open.
OsResult<FileHandle> open_regular_file(const std::string& path, FinalLink link = FinalLink::Refuse);

// Reads up to `size` bytes, retrying reads interrupted by a signal; 0 at the end.
OsResult<size_t> read_some(const FileHandle& file, uint8_t* buffer, size_t size);

// Admits `path` as a regular file that is not itself a symbolic link and returns its
// canonical absolute form (context "validate input path").
Result<std::string> validate_input_path(std::string_view path);

// Admits `path`, then reads the whole file; a read failure is an Io error under the
// caller's `context`.
Result<std::vector<uint8_t>> read_validated_file_bytes(std::string_view path, std::string_view context);

}  // namespace kestrum
