#include "files/admission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kestrum {

namespace {

constexpr std::string_view kValidateContext = "validate input path";
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

}  // namespace

OsResult<struct stat> lstat_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(OsError{std::string(kNulInPath)});
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return st;
}

OsError os_error(int errno_value) {
  char buf[256];
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return OsError{std::string(text) + " (os error " + std::to_string(errno_value) + ")"};
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

OsResult<FileHandle> open_regular_file(const std::string& path, FinalLink link) {
  if (path.find('\0') != std::string::npos) return std::unexpected(OsError{std::string(kNulInPath)});
  // O_NONBLOCK keeps a FIFO swapped in for the file from blocking the open; it has no
  // effect on reads of a regular file.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileHandle file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError{"path must reference a regular file"});
  return file;
}

OsResult<size_t> read_some(const FileHandle& file, uint8_t* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

Result<std::string> validate_input_path(std::string_view path_text) {
  std::string path(path_text);
  auto st = lstat_path(path);
  if (!st) return fail(KestrumError::io(kValidateContext, "failed to stat path: " + st.error().text));
  if (S_ISLNK(st->st_mode)) return fail(KestrumError::validation(kValidateContext, "symlink paths are not allowed"));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(KestrumError::io(kValidateContext, "invalid path: " + os_error(errno).text));
  std::string canonical(resolved.get());
  st = lstat_path(canonical);
  if (!st) return fail(KestrumError::io(kValidateContext, "failed to stat path: " + st.error().text));
  if (S_ISLNK(st->st_mode)) return fail(KestrumError::validation(kValidateContext, "symlink paths are not allowed"));
  if (!S_ISREG(st->st_mode))
    return fail(KestrumError::validation(kValidateContext, "path must point to a regular file"));
  return canonical;
}

Result<std::vector<uint8_t>> read_validated_file_bytes(std::string_view path, std::string_view context) {
  auto canonical = validate_input_path(path);
  if (!canonical) return fail(std::move(canonical.error()));
  auto file = open_regular_file(*canonical);
  if (!file) return fail(KestrumError::io(context, std::move(file.error().text)));
  std::vector<uint8_t> bytes;
  struct stat st;
  if (::fstat(file->fd(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  for (;;) {
    // Read into spare capacity; grow geometrically if the file grew since fstat.
    if (bytes.size() == bytes.capacity()) bytes.reserve(std::max<size_t>(bytes.capacity() * 2, 64 * 1024));
    size_t old = bytes.size();
    size_t room = bytes.capacity() - old;
    bytes.resize(bytes.capacity());
    auto n = read_some(*file, bytes.data() + old, room);
    if (!n) return fail(KestrumError::io(context, std::move(n.error().text)));
    bytes.resize(old + *n);
    if (*n == 0) break;
  }
  return bytes;
}

}  // namespace kestrum
