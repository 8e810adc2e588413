#include "files/admission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "stop.hpp"

namespace kestrum {

namespace {

constexpr std::string_view kValidateContext = "validate input path";
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
// A whole-file read asks the stop check between pieces of this size.
constexpr size_t kWholeReadPiece = 8 << 20;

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

OsResult<void> read_exactly_at(const FileHandle& file, uint8_t* buffer, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(file.fd(), buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return std::unexpected(changed_size());
    buffer += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

OsResult<size_t> read_some(const FileHandle& file, uint8_t* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

namespace {

KestrumError admission_failure(std::string message) {
  return KestrumError::io(kValidateContext, std::move(message));
}

// Why `path` could not be opened, in admission's terms: judged from its metadata, or a
// failure to open a regular file (reported under `read_context`).
KestrumError open_failure(const std::string& path, int open_errno, std::string_view read_context) {
  auto st = lstat_path(path);
  if (!st) return admission_failure("failed to stat path: " + st.error().text);
  if (S_ISLNK(st->st_mode)) return KestrumError::validation(kValidateContext, "symlink paths are not allowed");
  if (!S_ISREG(st->st_mode)) return KestrumError::validation(kValidateContext, "path must point to a regular file");
  return KestrumError::io(read_context, os_error(open_errno).text);
}

// Where the opened file is: the system's name for the descriptor, or else the resolved
// path.
OsResult<std::string> canonical_path_of(const FileHandle& file, const std::string& path) {
  std::string link = "/proc/self/fd/" + std::to_string(file.fd());
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n > 0 && static_cast<size_t>(n) < sizeof buffer && buffer[0] == '/') return std::string(buffer, n);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(os_error(errno));
  return std::string(resolved.get());
}

}  // namespace

Result<AdmittedFile> admit_file(std::string_view path_text, std::string_view read_context) {
  std::string path(path_text);
  if (path.find('\0') != std::string::npos)
    return fail(admission_failure("failed to stat path: " + std::string(kNulInPath)));
  // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(open_failure(path, errno, read_context));
  FileHandle file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(admission_failure("failed to stat path: " + os_error(errno).text));
  if (!S_ISREG(st.st_mode))
    return fail(KestrumError::validation(kValidateContext, "path must point to a regular file"));
  auto canonical = canonical_path_of(file, path);
  if (!canonical) return fail(admission_failure("invalid path: " + canonical.error().text));
  return AdmittedFile{std::move(file), std::move(*canonical), static_cast<uint64_t>(st.st_size)};
}

bool is_admission_failure(const KestrumError& error) {
  return error.context() == kValidateContext;
}

Result<std::string> validate_input_path(std::string_view path) {
  auto admitted = admit_file(path, kValidateContext);
  if (!admitted) return fail(std::move(admitted.error()));
  return std::move(admitted->canonical_path);
}

Result<std::vector<uint8_t>> read_validated_file_bytes(std::string_view path, std::string_view context) {
  auto admitted = admit_file(path, context);
  if (!admitted) return fail(std::move(admitted.error()));
  const uint64_t size = admitted->size;
  // The whole file is returned in memory: refuse one that cannot fit rather than fail
  // (or be killed) half way.
  const uint64_t memory =
      static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  auto too_large = [&] {
    return fail(
        KestrumError::io(context, "file of " + std::to_string(size) + " bytes is too large to read into memory"));
  };
  if (size > memory || size > static_cast<uint64_t>(PTRDIFF_MAX)) return too_large();
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return too_large();
  }
  size_t total = 0;
  for (;;) {
    if (total == bytes.size()) {
      // One byte more tells a file that grew.
      uint8_t extra;
      auto n = read_some(admitted->file, &extra, 1);
      if (!n) return fail(KestrumError::io(context, std::move(n.error().text)));
      if (*n != 0) return fail(KestrumError::io(context, changed_size().text));
      return bytes;
    }
    // In pieces, so that the caller's stop check is asked while a large file is read.
    if (stop_requested()) return fail(KestrumError::io(context, kStoppedByCaller));
    auto n = read_some(admitted->file, bytes.data() + total, std::min<size_t>(bytes.size() - total, kWholeReadPiece));
    if (!n) return fail(KestrumError::io(context, std::move(n.error().text)));
    if (*n == 0) return fail(KestrumError::io(context, changed_size().text));
    total += *n;
  }
}

}  // namespace kestrum
