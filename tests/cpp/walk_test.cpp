// The descriptor walk of a folder, files opened beneath a folder, names shown in
// messages, and outputs that appear whole or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <filesystem>
#include <fstream>
#include <set>

#include "codec/debug_text.hpp"
#include "files/admission.hpp"
#include "files/output.hpp"
#include "files/status_batch.hpp"
#include "files/walk.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own, named by process id so that test processes running
// side by side do not meet.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrum-walk-" + std::to_string(::getpid()));
    // A run that ended early can leave a folder behind and process ids are reused, so old contents
    // go first; the entry count in the outputs test relies on this.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // The relative paths the walk reports, or the failure.
  static std::pair<std::multiset<std::string>, std::string> walk(const fs::path& root, size_t budget) {
    // A multiset, so that a file reported twice differs from the expected list instead of merging
    // into one entry.
    std::multiset<std::string> found;
    WalkVisitor visitor;
    visitor.file = [&](WalkedFile&& f) -> Result<void> {
      EXPECT_TRUE(S_ISREG(f.status.st_mode));
      found.insert(f.relative);
      return {};
    };
    // Skipped entries go into the same set under a prefix, so one comparison covers both what was
    // reported and what was passed over.
    visitor.skipped = [&](std::string_view relative, SkipReason) { found.insert("skipped:" + std::string(relative)); };
    auto walked = walk_folder(root.string(), visitor, "walk", budget);
    // An empty text means success. On failure, whatever was found before it is returned as well.
    return {found, walked ? "" : walked.error().display()};
  }
  fs::path dir_;
};

// A full binary tree of directories, a file in each leaf: with one or two directories
// open at a time the walk closes and reopens ancestors all the way, and still reports
// every file once.
TEST_F(WalkTest, EveryFileOnceWhateverTheOpenDirectoryBudget) {
  std::multiset<std::string> expected;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const fs::path&, const std::string&, int)> grow = [&](const fs::path& at, const std::string& rel,
                                                                           int depth) {
    if (depth == 0) {
      write(at / "leaf.bin", rel);
      expected.insert(rel + "leaf.bin");
      return;
    }
    for (const char* side : {"l", "r"}) grow(at / side, rel + side + "/", depth - 1);
  };
  // Depth 7 gives 2^7 = 128 leaves, each beneath seven nested folders, far deeper than the small
  // budgets below.
  grow(dir_ / "tree", "", 7);
  // The link leads to a real folder with 64 leaves. Following it would report them again under
  // r/link, so the walk must list it as skipped.
  fs::create_symlink(dir_ / "tree" / "l", dir_ / "tree" / "r" / "link");
  expected.insert("skipped:r/link");
  for (size_t budget : {size_t{1}, size_t{2}, size_t{3}, kWalkOpenDirectories}) {
    auto [found, error] = walk(dir_ / "tree", budget);
    EXPECT_EQ(error, "") << budget;
    EXPECT_EQ(found, expected) << budget;
  }
}

TEST_F(WalkTest, FailuresNameThePath) {
  auto [found, missing] = walk(dir_ / "missing", 4);
  EXPECT_EQ(missing, "walk: " + (dir_ / "missing").string() + ": No such file or directory (os error 2)");
  write(dir_ / "file", "x");
  // The file exists, so there is no system error to quote; the message gives the reason in its own
  // words.
  auto [again, not_folder] = walk(dir_ / "file", 4);
  EXPECT_EQ(not_folder, "walk: " + (dir_ / "file").string() + ": not a folder");
}

TEST_F(WalkTest, FilesOpenedBeneathAFolderNeverFollowALink) {
  write(dir_ / "in" / "a" / "f.bin", "inside");
  write(dir_ / "out" / "f.bin", "outside");
  fs::create_directory_symlink(dir_ / "out", dir_ / "in" / "b");
  write(dir_ / "in" / "plain.bin", "x");
  ::mkfifo((dir_ / "in" / "fifo").c_str(), 0600);
  fs::create_symlink(dir_ / "out" / "f.bin", dir_ / "in" / "f-link.bin");
  auto inside = open_beneath((dir_ / "in").string(), "a/f.bin");
  ASSERT_TRUE(inside) << inside.error().text;
  // The size tells the two f.bin files apart: "inside" has 6 bytes, "outside" has 7.
  EXPECT_EQ(inside->file.size, 6u);
  using Kind = BeneathFailure::Kind;
  // A link on the way gives ThroughLink, a link as the last name NotRegular. Plainness is judged
  // from the text alone: a/../a/f.bin would lead to a real file and is still refused. A plain file
  // used as a folder counts as Missing. Opening a FIFO for reading normally waits for a writer, so
  // a wrong open would hang here instead of failing.
  const std::pair<const char*, Kind> refused[] = {
      {"b/f.bin", Kind::ThroughLink},   {"f-link.bin", Kind::NotRegular}, {"../out/f.bin", Kind::NotPlain},
      {"a/../a/f.bin", Kind::NotPlain}, {"a//f.bin", Kind::NotPlain},      {"", Kind::NotPlain},
      {"./a/f.bin", Kind::NotPlain},    {"a/none.bin", Kind::Missing},     {"none/f.bin", Kind::Missing},
      {"plain.bin/f.bin", Kind::Missing}, {"fifo", Kind::NotRegular},      {"a", Kind::NotRegular},
  };
  for (const auto& [path, kind] : refused) {
    auto opened = open_beneath((dir_ / "in").string(), path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().kind, kind) << path << ": " << opened.error().text;
  }
}

// Files the walk leaves unopened are opened later through the folder they were listed
// in, even once the walk has closed its own descriptor of it and the folder has been
// renamed; one swapped for a link, a FIFO or nothing since it was listed is refused.
TEST_F(WalkTest, FilesLeftUnopenedAreOpenedThroughTheirFolderLater) {
  // Each file holds its own relative path, so its size must equal the path's length: 12 for
  // a/b/keep.bin.
  for (const char* name : {"a/keep.bin", "a/b/keep.bin", "a/b/link.bin", "a/b/gone.bin", "a/b/fifo.bin", "c/d.bin"})
    write(dir_ / "tree" / name, name);
  std::vector<UnopenedFile> held;
  WalkVisitor visitor;
  visitor.unopened = [&](UnopenedFile&& f) -> Result<void> {
    held.push_back(std::move(f));
    return {};
  };
  // With a budget of one the walk cannot keep parent folders open as it descends, so the held
  // files must carry their own way back to their folder.
  ASSERT_TRUE(walk_folder((dir_ / "tree").string(), visitor, "walk", 1));
  ASSERT_EQ(held.size(), 6u);
  // From here the recorded paths under a/ no longer exist, and opening by path would fail even for
  // the untouched files.
  fs::rename(dir_ / "tree" / "a", dir_ / "tree" / "moved");
  fs::remove(dir_ / "tree" / "moved" / "b" / "link.bin");
  // The link's target is a regular file that opens without trouble, so only a refusal to follow
  // links can reject this entry.
  fs::create_symlink(dir_ / "tree" / "moved" / "keep.bin", dir_ / "tree" / "moved" / "b" / "link.bin");
  fs::remove(dir_ / "tree" / "moved" / "b" / "gone.bin");
  fs::remove(dir_ / "tree" / "moved" / "b" / "fifo.bin");
  ASSERT_EQ(::mkfifo((dir_ / "tree" / "moved" / "b" / "fifo.bin").c_str(), 0600), 0);
  for (const auto& f : held) {
    auto opened = f.open();
    const std::string base = fs::path(f.relative).filename().string();
    if (base == "keep.bin" || base == "d.bin") {
      ASSERT_TRUE(opened) << f.relative << ": " << opened.error();
      // The reported path stays the one seen during the walk, a/keep.bin, although the folder is
      // now called moved.
      EXPECT_EQ(opened->relative, f.relative);
      EXPECT_EQ(opened->file.size, f.relative.size());
      EXPECT_TRUE(S_ISREG(opened->status.st_mode));
    } else {
      ASSERT_FALSE(opened) << f.relative;
      EXPECT_EQ(opened.error(), "changed while the folder was walked") << f.relative;
    }
  }
}

// With their metadata asked for, files come in path order with what lstat says of
// them, however many threads take it: directories of one name, of a claim's worth, of
// one more than that, and of hundreds.
TEST_F(WalkTest, FilesInPathOrderCarryTheirStatusWhateverTheThreads) {
  for (size_t n : {size_t{1}, size_t{8}, size_t{9}, size_t{300}})
    for (size_t i = 0; i < n; ++i)
      write(dir_ / "tree" / ("d" + std::to_string(n)) / ("f" + std::to_string(i)), std::string(i % 7, 'x'));
  write(dir_ / "tree" / "top.bin", "top");
  std::vector<std::string> first;
  for (size_t threads : {size_t{1}, size_t{2}, size_t{8}}) {
    std::vector<std::string> order;
    WalkVisitor visitor;
    visitor.path_order = true;
    visitor.with_status = true;
    visitor.status_threads = threads;
    visitor.unopened = [&](UnopenedFile&& f) -> Result<void> {
      struct stat expected;
      EXPECT_EQ(::lstat((dir_ / "tree" / f.relative).c_str(), &expected), 0) << f.relative;
      EXPECT_TRUE(f.status.has_value()) << f.relative;
      if (f.status) {
        EXPECT_EQ(f.status->st_ino, expected.st_ino) << f.relative;
        EXPECT_EQ(f.status->st_size, expected.st_size) << f.relative;
      }
      order.push_back(f.relative);
      return {};
    };
    ASSERT_TRUE(walk_folder((dir_ / "tree").string(), visitor, "walk"));
    EXPECT_EQ(order.size(), 1 + 8 + 9 + 300 + 1u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << threads;
    if (first.empty()) first = order;
    EXPECT_EQ(order, first) << threads;
  }
}

// Batch after batch on helpers that wake late or not at all, entries asked for in
// order, out of order or not at all: every entry is taken, by name, and a name that is
// not there has its errno.
TEST_F(WalkTest, StatusBatchesTakeEveryEntryOnce) {
  for (int i = 0; i < 40; ++i) write(dir_ / ("f" + std::to_string(i)), std::string(i, 'x'));
  const auto directory = std::make_shared<const FileHandle>(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(directory->fd(), 0);
  for (size_t threads : {size_t{0}, size_t{1}, size_t{4}}) {
    StatusBatch statuses(threads);
    std::vector<std::shared_ptr<StatusBatch::Pending>> left;  // never asked: helpers may still be on them
    for (size_t round = 0; round < 300; ++round) {
      const size_t count = round % 41 + 1;
      std::vector<StatusBatch::Entry> entries;
      for (size_t i = 0; i < count; ++i) entries.push_back({"f" + std::to_string(i), {}, -1});  // f40 is not there
      auto pending = statuses.start(directory, std::move(entries));
      if (round % 5 == 4) {
        left.push_back(pending);
        continue;
      }
      for (size_t k = 0; k < count; ++k) {
        const size_t i = round % 2 ? k : count - 1 - k;
        const auto& e = pending->get(i);
        if (i == 40) {
          EXPECT_EQ(e.error, ENOENT);
        } else {
          ASSERT_EQ(e.error, 0) << e.name;
          EXPECT_EQ(e.status.st_size, static_cast<off_t>(i)) << e.name;
        }
      }
    }
    for (auto& pending : left) EXPECT_EQ(pending->get(0).error, 0);
  }
}

TEST(DisplayName, EveryByteShownOnOneLine) {
  // Backslashes are doubled so that a name holding a backslash and an n cannot look like one
  // holding a line break. Stray bytes show their value, while the valid two-byte control c2 85
  // shows its code point, \x85. The "bad\xff" literal is split because a hex escape would also
  // take the b of "byte" as a digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain/name.bin", "plain/name.bin"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"line\nbreak", "line\\nbreak"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {"bad\xff" "byte", "bad\\xffbyte"},
      {"cut\xc3", "cut\\xc3"},
      {"nul", "nul"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x85", "c1\\x85"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(codec::display_name(name), shown) << shown;
}

TEST_F(WalkTest, OutputsAppearWholeAndNeverReplaceAnything) {
  const std::string data = "whole\n";
  // The span only points into data, which therefore has to outlive the writes below.
  const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const fs::path out = dir_ / "out.txt";
  ASSERT_TRUE(write_new_file(out.string(), bytes, 0600, "write"));
  EXPECT_EQ(fs::file_size(out), data.size());
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto again = write_new_file(out.string(), bytes, 0600, "write");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "write: " + out.string() + " already exists");
  // A missing parent folder is an error; it is not created.
  auto nowhere = write_new_file((dir_ / "no" / "x").string(), bytes, 0600, "write");
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().display().find("No such file or directory"), std::string::npos);
  // Nothing but the output itself is left in the folder.
  size_t entries = 0;
  // One entry after one success and two refusals shows that no temporary file was left behind by
  // any of them.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);

  fs::create_directories(dir_ / "partial");
  // An empty folder is the telling case: plain rename(2) would silently replace it, so the refusal
  // must come from rename_new.
  fs::create_directories(dir_ / "taken");
  auto refused = rename_new((dir_ / "partial").string(), (dir_ / "taken").string(), "rename");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "rename: " + (dir_ / "taken").string() + " already exists");
  // A refused rename leaves its source in place, which is what lets the next call move it to a
  // free name.
  EXPECT_TRUE(fs::exists(dir_ / "partial"));
  ASSERT_TRUE(rename_new((dir_ / "partial").string(), (dir_ / "final").string(), "rename"));
  EXPECT_TRUE(fs::is_directory(dir_ / "final"));
  EXPECT_FALSE(fs::exists(dir_ / "partial"));
}

}  // namespace
}  // namespace kestrum
