#include "files/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "codec/debug_text.hpp"
#include "files/status_batch.hpp"
#include "stop.hpp"

namespace kestrum {

namespace {

// O_NOFOLLOW guards only the last component of a path, so these flags keep links out only because
// each openat that uses them is given a single name.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: a FIFO swapped in for a file cannot block the open.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// An empty prefix adds no slash, so entries of the root stay relative: "" and "a" give "a", then
// "a" and "b" give "a/b".
std::string joined(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  if (!out.empty()) out += '/';
  out.append(name);
  return out;
}

struct Frame {
  std::string relative;  // "" for the root
  std::string name;      // its name in its parent
  dev_t device = 0;
  ino_t inode = 0;
  int fd = -1;  // open while needed
  static constexpr size_t kNoStatus = static_cast<size_t>(-1);
  // What is left to walk: its subdirectories, or, in path order, every file and
  // subdirectory in byte order of the path.
  struct Child {
    std::string name;
    bool directory = true;
    // Where a file's metadata is among the directory's statuses being taken, if it is.
    size_t status_index = kNoStatus;
  };
  std::vector<Child> children;
  size_t next = 0;
  // Owns `fd`: files handed over unopened hold the directory too, until they are opened.
  std::shared_ptr<const FileHandle> handle;
  // Its files' metadata being taken, when the visitor asked for them.
  std::shared_ptr<StatusBatch::Pending> statuses;

  void own(int descriptor) {
    handle = std::make_shared<const FileHandle>(descriptor);
    fd = descriptor;
  }
  // Gives up only this frame's share: the descriptor itself stays open while an UnopenedFile still
  // holds the handle.
  void close_fd() {
    handle.reset();
    fd = -1;
  }
};

std::string changed() { return "changed while the folder was walked"; }

// Opens the regular file `name` in the directory `directory` (found by the walk as
// `relative`) without following a link; the failure's text when it cannot.
std::expected<WalkedFile, std::string> open_in(int directory, const char* name, std::string relative) {
  int fd = ::openat(directory, name, kFileFlags);
  // With O_NOFOLLOW a link gives ELOOP. As the walk listed a regular file here, a link or a
  // missing name means it was replaced or removed since.
  if (fd < 0) return std::unexpected(errno == ELOOP || errno == ENOENT ? changed() : os_error(errno).text);
  FileHandle handle(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno).text);
  // The type is checked on the open descriptor, not the name, so nothing can be swapped in between
  // the check and the reading. A FIFO that O_NONBLOCK let through ends here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(changed());
  return WalkedFile{std::move(relative), AdmittedFile{std::move(handle), "", static_cast<uint64_t>(st.st_size)}, st};
}

class Walk {
 public:
  Walk(std::string_view root, const WalkVisitor& visitor, std::string_view context, size_t open_directories)
      : root_(root), visitor_(visitor), context_(context), budget_(open_directories) {
    if (visitor.unopened && visitor.with_status && visitor.path_order) statuses_.emplace(visitor.status_threads);
  }
  ~Walk() {
    for (auto& f : frames_) f.close_fd();
  }

  Result<void> run() {
    if (root_.find('\0') != std::string::npos) return failure("", "file name contained an unexpected NUL byte");
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOTDIR) return failure("", "not a folder");
      return failure("", os_error(errno).text);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return failure("", os_error(e).text);
    }
    frames_.push_back(Frame{"", "", st.st_dev, st.st_ino, -1, {}, 0, nullptr, nullptr});
    frames_.back().own(fd);
    if (auto listed = list(frames_.back()); !listed) return listed;
    while (!frames_.empty()) {
      if (stop_requested()) return fail(KestrumError::io(context_, kStoppedByCaller));
      Frame& top = frames_.back();
      if (top.next == top.children.size()) {
        top.close_fd();
        frames_.pop_back();
        continue;
      }
      auto parent = open_frame(frames_.size() - 1);
      if (!parent) return fail(std::move(parent.error()));
      Frame::Child next = std::move(top.children[top.next++]);
      if (!next.directory) {
        if (auto handed = hand_over(top, next.name.c_str(), &next); !handed) return handed;
        if (top.next == top.children.size() && frames_.size() > 1) top.close_fd();
        continue;
      }
      std::string name = std::move(next.name);
      const std::string relative = joined(top.relative, name);
      int child = ::openat(*parent, name.c_str(), kDirectoryFlags);
      if (child < 0) return failure(relative, errno == ELOOP || errno == ENOTDIR || errno == ENOENT
                                                  ? changed()
                                                  : os_error(errno).text);
      // The parent is needed no more once its last subdirectory is open.
      if (top.next == top.children.size() && frames_.size() > 1) top.close_fd();
      if (::fstat(child, &st) != 0) {
        int e = errno;
        ::close(child);
        return failure(relative, os_error(e).text);
      }
      frames_.push_back(Frame{relative, std::move(name), st.st_dev, st.st_ino, -1, {}, 0, nullptr, nullptr});
      frames_.back().own(child);
      if (auto listed = list(frames_.back()); !listed) return listed;
      keep_within_budget();
    }
    return {};
  }

 private:
  std::unexpected<KestrumError> failure(std::string_view relative, std::string text) const {
    return fail(KestrumError::io(context_, walk_display_path(root_, relative) + ": " + text));
  }

  // The descriptor of frames_[i], opening it again (and the closed frames above it) from
  // the nearest open ancestor when it was closed; each directory opened must be the one
  // listed before.
  Result<int> open_frame(size_t i) {
    if (frames_[i].fd >= 0) return frames_[i].fd;
    size_t j = i;
    while (frames_[j].fd < 0) --j;  // the root stays open
    // Goes downwards, as each directory is opened relative to the one before it. If frames 1 and 2
    // are closed and frame 2 is wanted, 1 is opened from the root, then 2 from 1.
    for (size_t k = j + 1; k <= i; ++k) {
      Frame& f = frames_[k];
      int fd = ::openat(frames_[k - 1].fd, f.name.c_str(), kDirectoryFlags);
      if (fd < 0) return failure(f.relative, errno == ELOOP || errno == ENOTDIR || errno == ENOENT
                                                 ? changed()
                                                 : os_error(errno).text);
      struct stat st;
      // The same name may by now belong to another directory, whose contents would not match the
      // subdirectories queued in this frame.
      if (::fstat(fd, &st) != 0 || st.st_dev != f.device || st.st_ino != f.inode) {
        ::close(fd);
        return failure(f.relative, changed());
      }
      f.own(fd);
    }
    return frames_[i].fd;
  }

  // A directory needs its descriptor only while subdirectories of it are still to be
  // walked; past the budget the shallowest are closed, and opened again (from the nearest
  // open ancestor, name by name, each checked to be the directory that was listed) when
  // the walk returns to them.
  void keep_within_budget() {
    size_t open = 0;
    for (size_t i = 1; i < frames_.size(); ++i) open += frames_[i].fd >= 0;
    // Skips the root, from which closed frames can always be reached, and the deepest frame, whose
    // subdirectories come next. With a budget of 2 and frames 1, 2 and 3 open, only frame 1 is
    // closed.
    for (size_t i = 1; open > budget_ && i + 1 < frames_.size(); ++i) {
      if (frames_[i].fd < 0) continue;
      frames_[i].close_fd();
      --open;
    }
  }

  Result<void> list(Frame& frame) {
    int listing_fd = ::dup(frame.fd);
    if (listing_fd < 0) return failure(frame.relative, os_error(errno).text);
    DIR* dir = ::fdopendir(listing_fd);
    if (!dir) {
      int e = errno;
      ::close(listing_fd);
      return failure(frame.relative, os_error(e).text);
    }
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{dir};
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno) return failure(frame.relative, os_error(errno).text);
        if (visitor_.path_order) std::sort(frame.children.begin(), frame.children.end(), in_path_order);
        if (statuses_) take_statuses(frame);
        return {};
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(frame.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) return failure(joined(frame.relative, name), changed());
          return failure(joined(frame.relative, name), os_error(errno).text);
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
      }
      if (type == DT_DIR) {
        frame.children.push_back({name, true});
      } else if (type == DT_REG) {
        if (visitor_.path_order) {
          frame.children.push_back({name, false});
        } else if (auto handed = hand_over(frame, name); !handed) {
          return handed;
        }
      } else if (visitor_.skipped) {
        visitor_.skipped(joined(frame.relative, name),
                         type == DT_LNK ? SkipReason::SymbolicLink : SkipReason::SpecialFile);
      }
    }
  }

  // The metadata of every file of `frame`, begun on the status threads in the order
  // the files will be handed over.
  void take_statuses(Frame& frame) {
    std::vector<StatusBatch::Entry> entries;
    for (auto& c : frame.children) {
      if (c.directory) continue;
      c.status_index = entries.size();
      entries.push_back({c.name, {}, 0});
    }
    if (!entries.empty()) frame.statuses = statuses_->start(frame.handle, std::move(entries));
  }

  // A regular file found in `frame` (its status taken already when `child` has it),
  // handed to the visitor as it asked.
  Result<void> hand_over(const Frame& frame, const char* name, const Frame::Child* child = nullptr) {
    if (visitor_.name_only) return visitor_.name_only(joined(frame.relative, name));
    if (visitor_.unopened) {
      UnopenedFile file{joined(frame.relative, name), frame.handle, name, std::nullopt};
      if (visitor_.with_status) {
        struct stat st;
        int error = 0;
        if (child && child->status_index != Frame::kNoStatus) {
          const auto& taken = frame.statuses->get(child->status_index);
          error = taken.error;
          st = taken.status;
        } else if (::fstatat(frame.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          error = errno;
        }
        if (error) return failure(file.relative, error == ENOENT ? changed() : os_error(error).text);
        if (!S_ISREG(st.st_mode)) return failure(file.relative, changed());
        file.status = st;
      }
      return visitor_.unopened(std::move(file));
    }
    return open_file(frame, name);
  }

  // Byte order of the paths the children give: a folder's name is compared as if it
  // ended in '/' ("a.b" < "a/..." < "a0"), so each file comes where its path sorts.
  static bool in_path_order(const Frame::Child& x, const Frame::Child& y) {
    const size_t common = std::min(x.name.size(), y.name.size());
    if (int c = std::string_view(x.name).substr(0, common).compare(std::string_view(y.name).substr(0, common)); c)
      return c < 0;
    // One name is a prefix of the other: compare what follows it, a folder's '/' included.
    auto at = [common](const Frame::Child& c) -> int {
      if (common < c.name.size()) return static_cast<unsigned char>(c.name[common]);
      return c.directory ? '/' : -1;
    };
    return at(x) < at(y);
  }

  Result<void> open_file(const Frame& frame, const char* name) {
    auto file = open_in(frame.fd, name, joined(frame.relative, name));
    if (!file) return failure(joined(frame.relative, name), std::move(file.error()));
    return visitor_.file(std::move(*file));
  }

  std::string root_;
  const WalkVisitor& visitor_;
  std::string_view context_;
  const size_t budget_;
  std::vector<Frame> frames_;
  std::optional<StatusBatch> statuses_;
};

}  // namespace

std::expected<WalkedFile, std::string> UnopenedFile::open() const {
  return open_in(directory->fd(), name.c_str(), relative);
}

// Trailing slashes of the root are dropped, so "survey//" and "a" give "survey/a". A root of "/"
// keeps its slash and gets no second one: "/a".
std::string walk_display_path(std::string_view root, std::string_view relative) {
  std::string path(root);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!relative.empty()) {
    if (!path.empty() && path.back() != '/') path += '/';
    path.append(relative);
  }
  return codec::display_name(path);
}

// For "a/b.bin", "a" is opened as a directory under the root, then "b.bin" as a file under "a".
// Names are checked as they are reached, so an earlier name that fails to open is reported before
// a later one that is not plain.
std::expected<WalkedFile, BeneathFailure> open_beneath(std::string_view root_text, std::string_view relative) {
  using Kind = BeneathFailure::Kind;
  const std::string root(root_text);
  auto failure = [](Kind kind, std::string text) { return std::unexpected(BeneathFailure{kind, std::move(text)}); };
  if (root.find('\0') != std::string::npos || relative.find('\0') != std::string_view::npos)
    return failure(Kind::NotPlain, "is not a plain relative path");
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure(Kind::Unreadable, "the folder cannot be opened: " + os_error(errno).text);
  std::optional<FileHandle> directory;
  directory.emplace(fd);
  size_t start = 0;
  for (;;) {
    const size_t slash = relative.find('/', start);
    const std::string name(relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start));
    // An empty name comes from an empty path, a leading or trailing slash, or a doubled one, so
    // absolute paths are refused here too.
    if (name.empty() || name == "." || name == "..") return failure(Kind::NotPlain, "is not a plain relative path");
    const bool last = slash == std::string_view::npos;
    int next = ::openat(directory->fd(), name.c_str(), last ? kFileFlags : kDirectoryFlags);
    if (next < 0) {
      const int e = errno;
      struct stat st;
      // The open has already failed; this lookup only chooses the reason, since errno alone does
      // not reliably tell a link from another non-directory. The open's own errno was kept because
      // this call may overwrite it.
      const bool known = ::fstatat(directory->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (known && S_ISLNK(st.st_mode))
        return last ? failure(Kind::NotRegular, "is a symbolic link")
                    : failure(Kind::ThroughLink, "leads through a symbolic link");
      // A name that exists but is not a folder, met midway, counts as Missing and gets the ENOENT
      // text: below it the wanted file cannot exist.
      if (e == ENOENT || (e == ENOTDIR && known)) return failure(Kind::Missing, os_error(ENOENT).text);
      return failure(Kind::Unreadable, os_error(e).text);
    }
    if (last) {
      FileHandle handle(next);
      struct stat st;
      if (::fstat(next, &st) != 0) return failure(Kind::Unreadable, os_error(errno).text);
      // A folder can be opened read-only with kFileFlags, so it is refused here and not by the
      // open.
      if (!S_ISREG(st.st_mode)) return failure(Kind::NotRegular, "is not a regular file");
      return WalkedFile{std::string(relative), AdmittedFile{std::move(handle), "", static_cast<uint64_t>(st.st_size)},
                        st};
    }
    // The parent is released only now, after `next` was opened relative to it, so at most two
    // directories are open at once.
    directory.reset();
    directory.emplace(next);
    start = slash + 1;
  }
}

Result<void> walk_folder(std::string_view root, const WalkVisitor& visitor, std::string_view context,
                         size_t open_directories) {
  // The Walk keeps references to the visitor and context instead of copies, which holds because it
  // ends with this call.
  Walk walk(root, visitor, context, open_directories);
  return walk.run();
}

}  // namespace kestrum
