/*
 * Creates new files and gives finished ones their final names without replacing what is already
 * there. A single file is written without its final name in the destination's folder, flushed, and
 * only then linked into place, so a reader finds a complete file or none. A batch is created
 * directly under its names, with the flushes held back until everything is written. The low-level
 * steps report OsError; the outer functions turn it into a KestrumError carrying the caller's
 * context and the path as shown.
 */
#include "files/output.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "codec/debug_text.hpp"
#include "hash32.hpp"

namespace kestrum {

namespace {

// Works on the text alone: "a/b/c" gives "a/b", "/c" gives "/", and a bare "c" gives ".", so the
// result can always be opened as a folder name.
std::string parent_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The system calls take C strings and would stop at the first NUL, acting on a shorter path than
// the caller named.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

// A write may take fewer bytes than offered: if 4 of 10 are taken, the span shrinks to the other 6
// and the loop goes on. After a failure, the bytes already written stay in the file.
OsResult<void> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Flushing a file does not flush its name, which is stored in the folder. EINVAL means the file
// system cannot flush a folder, and counts as success.
OsResult<void> sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileHandle handle(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return std::unexpected(os_error(errno));
  return {};
}

std::string temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && *tmpdir) return tmpdir;
  return "/tmp";
}

OsResult<FileHandle> open_unnamed_file(const std::string& folder, mode_t mode) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd >= 0) return FileHandle(fd);
  // These errors mean that the file system or kernel has no O_TMPFILE; others, such as a full disk
  // or a missing permission, would hit the fallback too and are reported.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(os_error(errno));
  std::string name = folder + "/.kestrum-XXXXXX";
  // mkostemp replaces the X's in place, so `name` then holds the real name to unlink. It creates
  // the file with mode 0600, hence the fchmod.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  ::unlink(name.c_str());
  ::fchmod(fd, mode);
  return FileHandle(fd);
}

// The file offset is left after the last byte written, so a reader must seek back or read by
// position.
OsResult<FileHandle> memory_file(std::span<const uint8_t> bytes) {
  int fd = ::memfd_create("kestrum", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileHandle file(fd);
  if (auto written = write_all(fd, bytes); !written) return std::unexpected(written.error());
  return file;
}

// The pending file lives in the destination's own folder because a hard link cannot cross file
// systems. An empty `temporary` marks an unnamed file, and publish_pending_file chooses its way of
// linking by that.
OsResult<PendingFile> create_pending_file(const std::string& path, mode_t mode) {
  const std::string folder = parent_of(path);
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd >= 0) return PendingFile{FileHandle(fd), path, ""};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(os_error(errno));
  std::string temporary = folder + "/." + name_of(path) + ".partial-XXXXXX";
  fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  ::fchmod(fd, mode);
  return PendingFile{FileHandle(fd), path, std::move(temporary)};
}

OsResult<void> publish_pending_file(PendingFile& pending) {
  // Runs on every return, success included: after the link, the temporary name is only a second
  // name for the same file.
  struct Unlink {
    const std::string& name;
    ~Unlink() {
      if (!name.empty()) ::unlink(name.c_str());
    }
  } unlink_temporary{pending.temporary};
  // The contents must reach the disk before the name does, or a crash could leave the final name
  // on an incomplete file.
  if (::fsync(pending.file.fd()) != 0) return std::unexpected(os_error(errno));
  int rc;
  if (pending.temporary.empty()) {
    // An unnamed file is named through its /proc link (linkat with AT_EMPTY_PATH needs a
    // privilege); link never replaces an existing name.
    const std::string self = "/proc/self/fd/" + std::to_string(pending.file.fd());
    // Without AT_SYMLINK_FOLLOW the call would try to link the /proc symlink itself, not the open
    // file.
    rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, pending.path.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    rc = ::link(pending.temporary.c_str(), pending.path.c_str());
  }
  if (rc != 0) return std::unexpected(os_error(errno));
  // The name exists by now, so a failure here is reported although the file is in place.
  return sync_folder(parent_of(pending.path));
}

// Only starts the disk writes and promises no durability, so its result is ignored. A size of 0 is
// skipped because sync_file_range takes it to mean "up to the end of the file".
void start_writeback(int fd, uint64_t offset, uint64_t size) {
  if (size > 0) ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

OsResult<void> write_file_unsynced(const std::string& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileHandle file(fd);
  return write_all(fd, bytes);
}

// One call covers everything written to the file system that holds `folder`, including files from
// write_file_unsynced.
OsResult<void> sync_file_system(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  FileHandle handle(fd);
  if (::syncfs(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<void> write_new_file(std::string_view path_text, std::span<const uint8_t> bytes, mode_t mode,
                            std::string_view context) {
  const std::string path(path_text);
  const std::string shown = codec::display_name(path);
  if (has_nul(path)) return fail(KestrumError::validation(context, "file name contained an unexpected NUL byte"));
  auto failed = [&](const OsError& error) {
    return fail(KestrumError::io(context, "cannot write " + shown + ": " + error.text));
  };
  struct stat st;
  // Refuses early, before any bytes are written; lstat also counts a dangling symlink as existing.
  // The link in publish_pending_file still decides if the name appears later.
  if (::lstat(path.c_str(), &st) == 0) return fail(KestrumError::io(context, shown + " already exists"));
  auto pending = create_pending_file(path, mode);
  if (!pending) return failed(pending.error());
  if (auto written = write_all(pending->file.fd(), bytes); !written) return failed(written.error());
  if (auto published = publish_pending_file(*pending); !published) {
    // OsError keeps only text, so EEXIST is recognised by comparing its rendered message.
    if (published.error().text == os_error(EEXIST).text)
      return fail(KestrumError::io(context, shown + " already exists"));
    return failed(published.error());
  }
  return {};
}

Result<void> write_new_files(const std::string& folder,
                             std::span<const std::pair<std::string_view, std::string_view>> files, mode_t mode,
                             std::string_view context) {
  // Handles stay open in the order of `files`, so `written[i]` belongs to `files[i]` in the flush
  // loop. A batch therefore holds one descriptor per file. Files created before a failure are left
  // in the folder.
  std::vector<FileHandle> written;
  written.reserve(files.size());
  auto failed = [&](std::string_view name, const OsError& error) {
    return fail(KestrumError::io(context, "cannot write " + codec::display_name(folder + "/" + std::string(name)) +
                                              ": " + error.text));
  };
  for (const auto& [name, text] : files) {
    const std::string path = folder + "/" + std::string(name);
    if (has_nul(path)) return fail(KestrumError::validation(context, "file name contained an unexpected NUL byte"));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return failed(name, os_error(errno));
    written.emplace_back(fd);
    if (auto w = write_all(fd, as_bytes(text)); !w) return failed(name, w.error());
    // Disk writes for earlier files proceed while later ones are being written, which leaves less
    // for the fsync loop to wait for.
    start_writeback(fd, 0, text.size());
  }
  for (size_t i = 0; i < files.size(); ++i)
    if (::fsync(written[i].fd()) != 0) return failed(files[i].first, os_error(errno));
  if (auto synced = sync_folder(folder); !synced)
    return fail(KestrumError::io(context, "cannot flush " + codec::display_name(folder) + ": " + synced.error().text));
  return {};
}

// Flushes the new name but not the contents of `source`, which the caller must have flushed
// before.
Result<void> rename_new(std::string_view source_text, std::string_view destination_text, std::string_view context) {
  const std::string source(source_text), destination(destination_text);
  if (has_nul(source) || has_nul(destination))
    return fail(KestrumError::validation(context, "file name contained an unexpected NUL byte"));
  const std::string shown = codec::display_name(destination);
  // The kernel checks and renames in one step, so an existing destination gives EEXIST and stays
  // untouched.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return fail(KestrumError::io(context, shown + " already exists"));
    if (errno != EINVAL && errno != ENOSYS)
      return fail(KestrumError::io(context, "cannot name " + shown + ": " + os_error(errno).text));
    // A file system without RENAME_NOREPLACE: a name that exists is refused before the
    // rename (rename itself would replace an empty folder or a file).
    struct stat st;
    if (::lstat(destination.c_str(), &st) == 0) return fail(KestrumError::io(context, shown + " already exists"));
    if (::rename(source.c_str(), destination.c_str()) != 0)
      return fail(KestrumError::io(context, "cannot name " + shown + ": " + os_error(errno).text));
  }
  if (auto synced = sync_folder(parent_of(destination)); !synced)
    return fail(KestrumError::io(context, "cannot flush the folder of " + shown + ": " + synced.error().text));
  return {};
}

}  // namespace kestrum
