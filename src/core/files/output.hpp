// Files and folders that appear whole or not at all: written under no name (or a
// temporary one) in the folder they belong to, flushed to the disk, and only then given
// their name, never replacing anything already there. A kill or a full disk at any
// moment leaves either nothing or the whole output.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "files/admission.hpp"

namespace kestrum {

// Writes all of `bytes` to `fd` (a write cut short by a signal goes on).
OsResult<void> write_all(int fd, std::span<const uint8_t> bytes);

// Flushes a folder's entries (a new name in it) to the disk.
OsResult<void> sync_folder(const std::string& folder);

// The folder for temporary files: TMPDIR when it is set, else /tmp.
std::string temporary_folder();

// A new file without a name in `folder`, open for reading and writing, gone when closed
// (O_TMPFILE; where the file system has none, a named file removed at once).
OsResult<FileHandle> open_unnamed_file(const std::string& folder, mode_t mode = 0600);

// A file in memory holding `bytes` (memfd), open for reading and writing, for code that
// reads files (outboards, range proofs) to work on bytes held in memory.
OsResult<FileHandle> memory_file(std::span<const uint8_t> bytes);

// A new file for an output that will be named `path`: unnamed where the file system
// allows, otherwise a hidden temporary name beside `path` (".NAME.partial-XXXXXX").
struct PendingFile {
  FileHandle file;
  std::string path;       // the name it will have
  std::string temporary;  // its temporary name, or empty when it has none
};
OsResult<PendingFile> create_pending_file(const std::string& path, mode_t mode);

// Flushes the pending file to the disk and gives it its name; fails with EEXIST's text
// ("File exists (os error 17)") when something already has that name, which is left as
// it is. The temporary name, if any, is removed either way.
OsResult<void> publish_pending_file(PendingFile& pending);

// Starts writing to the disk what has been written to `fd` in [offset, offset + size),
// without waiting for it: an output written piece by piece beside other work is then
// mostly on the disk by the time it is flushed, instead of all of it waiting for the
// flush. Only a hint: a failure is left for the flush to report.
void start_writeback(int fd, uint64_t offset, uint64_t size);

// Writes `bytes` as a new file named `path` that appears whole or not at all (Io errors
// under `context`, naming the path; an existing path is "PATH already exists").
Result<void> write_new_file(std::string_view path, std::span<const uint8_t> bytes, mode_t mode,
                            std::string_view context);

// Writes new files (name, bytes) into `folder`, a folder that is named only once it is
// complete (so its files need no names of their own to appear whole): each is written
// and sent on its way to the disk before the next is written, then each is flushed, and
// the folder's entries once after them, so the flushes overlap instead of following one
// another. Io errors under `context` name the file.
Result<void> write_new_files(const std::string& folder,
                             std::span<const std::pair<std::string_view, std::string_view>> files, mode_t mode,
                             std::string_view context);

// For the files of a folder that appears whole by a rename once complete: a new file
// written without flushing (`sync_file_system` then flushes them all at once).
OsResult<void> write_file_unsynced(const std::string& path, std::span<const uint8_t> bytes);
// Flushes everything written to the file system that holds `folder`.
OsResult<void> sync_file_system(const std::string& folder);

// Gives the folder (or file) `source` the name `destination` in one step, only if
// nothing has that name yet, and flushes the parent folder (Io errors under `context`).
Result<void> rename_new(std::string_view source, std::string_view destination, std::string_view context);

}  // namespace kestrum
