// Admitting and reading the files that callers name by path: regular files only, never
// a symbolic link, opened once and read only through the descriptor that was checked, so
// nothing swapped in at the path after the check is ever read.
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

// The failure of a file whose length is not the one it had when it was admitted.
inline OsError changed_size() {
  return OsError{"file changed size while it was read"};
}

// Reads up to `size` bytes, retrying reads interrupted by a signal; 0 at the end.
OsResult<size_t> read_some(const FileHandle& file, uint8_t* buffer, size_t size);
// Reads exactly `size` bytes at `offset`; fewer (the file ended) is the failure "file
// changed size while it was read".
OsResult<void> read_exactly_at(const FileHandle& file, uint8_t* buffer, size_t size, uint64_t offset);

// A file admitted for reading: opened once, and judged through the open descriptor, so
// what is read is exactly what was checked.
struct AdmittedFile {
  FileHandle file;
  std::string canonical_path;  // where the opened file is, as the system resolves it
  uint64_t size = 0;           // its length when it was opened
};

// Admits `path`: opens it once without following a symbolic link in its final component
// (the directories on the way may be links; the open resolves them once), and requires
// the opened file to be a regular file. Admission failures have the context "validate
// input path" ("failed to stat path: ...", "symlink paths are not allowed", "path must
// point to a regular file", "invalid path: ..."); a regular file that cannot be opened
// (no permission, say) is an Io error under `read_context`.
Result<AdmittedFile> admit_file(std::string_view path, std::string_view read_context);

// Whether an error of admit_file is about admitting the path (rather than opening it).
bool is_admission_failure(const KestrumError& error);

// Admits `path` and returns its canonical absolute form.
Result<std::string> validate_input_path(std::string_view path);

// Admits `path`, then reads the whole file from the admitted descriptor; a read failure,
// a file larger than this machine's memory ("file of N bytes is too large to read into
// memory") or one that changes length while it is read is an Io error under `context`.
Result<std::vector<uint8_t>> read_validated_file_bytes(std::string_view path, std::string_view context);

}  // namespace kestrum
