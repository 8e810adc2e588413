// Every regular file under a folder, found through directory descriptors: each directory
// is opened relative to its parent, and each file relative to its directory, never
// following a symbolic link (O_NOFOLLOW), so a directory swapped for a link while the
// walk runs cannot lead it outside the folder, and the file handed over is the file that
// was found. The walk is iterative (a tree a thousand levels deep costs no stack) and
// keeps only a bounded number of directories open.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "files/admission.hpp"

namespace kestrum {

// A regular file the walk found, open for reading.
struct WalkedFile {
  std::string relative;  // its path under the root: names joined by '/', bytes as they are
  AdmittedFile file;     // the open file (no canonical path) and its length when opened
  struct stat status;    // what fstat said of the open file
};

// A regular file the walk found and left for another thread to open: by its name in
// the directory it was listed in, which stays open while this is held.
struct UnopenedFile {
  std::string relative;
  std::shared_ptr<const FileHandle> directory;
  std::string name;
  // What the directory entry was when listed (without following a link), when the
  // visitor asked for it.
  std::optional<struct stat> status;

  // Opens it as the walk would have (a file replaced by a link or by something else
  // since it was listed: "changed while the folder was walked"); the failure's text
  // when it cannot.
  std::expected<WalkedFile, std::string> open() const;
};

// What the walk passes over: a release holds the bytes that are there.
enum class SkipReason { SymbolicLink, SpecialFile };

struct WalkVisitor {
  // Each regular file, opened; a failure ends the walk with that failure.
  std::function<Result<void>(WalkedFile&&)> file;
  // Instead of `file`, when set: each regular file unopened, for the receiver to open
  // where it reads it (a walk that only lists and opens nothing goes faster).
  std::function<Result<void>(UnopenedFile&&)> unopened;
  // Instead of `file`, when set: each regular file by its path alone, never opened.
  std::function<Result<void>(std::string_view relative)> name_only;
  // Each symbolic link and special file (FIFO, socket, device).
  std::function<void(std::string_view relative, SkipReason reason)> skipped;
  // Hand the regular files over in byte order of their paths (each directory's names are
  // sorted, which holds one directory's names at a time): whoever writes what it finds
  // in that order needs to keep none of it.
  bool path_order = false;
  // With `unopened`: each file's metadata as listed (fstatat, no link followed), for a
  // receiver that decides by them whether to open it at all.
  bool with_status = false;
  // With `with_status` and `path_order`: how many threads (the walking one among them)
  // take the metadata of a directory's files, ahead of the walk in the order it hands
  // them over. Where metadata is not in memory each is a read of the disk, and several
  // threads keep several in flight.
  size_t status_threads = 1;
};

// Walks the folder `root` (a symbolic link given as the root itself is followed: the
// caller named it), in no particular order unless the visitor asks for path order. Failures are Io errors under `context` whose
// message names the path ("survey/a/b.bin: Permission denied (os error 13)"); a
// directory or file that is replaced by something else between being listed and being
// opened ends the walk ("...: changed while the folder was walked"). The caller's stop
// check is asked between directories.
// `open_directories` bounds the directories kept open besides the root.
inline constexpr size_t kWalkOpenDirectories = 64;
Result<void> walk_folder(std::string_view root, const WalkVisitor& visitor, std::string_view context,
                         size_t open_directories = kWalkOpenDirectories);

// Why a file could not be opened beneath a folder.
struct BeneathFailure {
  enum class Kind {
    NotPlain,     // the path is not names joined by single '/' (none empty, "." or "..")
    Missing,      // a name on the way is not there (or is not a folder)
    ThroughLink,  // a name on the way, or the file itself, is a symbolic link
    NotRegular,   // the file is a FIFO, socket, device or folder
    Unreadable,   // anything else the system refused
  } kind;
  std::string text;  // "leads through a symbolic link", "No such file or directory (os error 2)", ...
};

// Opens the regular file `relative` under the folder `root` name by name: each directory
// relative to the one before it and nothing followed that is a symbolic link, so a path
// is data and never a way out of the folder.
std::expected<WalkedFile, BeneathFailure> open_beneath(std::string_view root, std::string_view relative);

// The path of `relative` under `root` as messages show it (display_name of the bytes).
std::string walk_display_path(std::string_view root, std::string_view relative);

}  // namespace kestrum
