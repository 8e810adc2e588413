// Admitting files: one open, judged through its descriptor, read only from it; races at
// the path and files changing length while they are read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "files/admission.hpp"
#include "files/roots.hpp"
#include "content/content.hpp"
#include "progress.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrum-files-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "sub");
    write(dir_ / "real.bin", "abc");
    fs::create_symlink(dir_ / "real.bin", dir_ / "link.bin");
    fs::create_directory_symlink(dir_ / "sub", dir_ / "sublink");
    write(dir_ / "sub" / "inner.bin", "inner");
    ::mkfifo((dir_ / "fifo").c_str(), 0600);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  fs::path dir_;
};

TEST_F(FilesTest, Admission) {
  struct Case {
    std::string path;
    std::string error;  // empty: admitted
  };
  const Case cases[] = {
      {(dir_ / "real.bin").string(), ""},
      {(dir_ / "sublink" / "inner.bin").string(), ""},  // directories may be links
      {(dir_ / "link.bin").string(), "validate input path: symlink paths are not allowed"},
      {dir_.string(), "validate input path: path must point to a regular file"},
      {(dir_ / "fifo").string(), "validate input path: path must point to a regular file"},  // and does not block
      {"/dev/zero", "validate input path: path must point to a regular file"},
      {(dir_ / "missing").string(), "validate input path: failed to stat path: No such file or directory (os error 2)"},
      {(dir_ / "real.bin").string() + std::string(1, '\0') + "x",
       "validate input path: failed to stat path: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto admitted = admit_file(c.path, "read for tests");
    if (c.error.empty()) {
      ASSERT_TRUE(admitted.has_value()) << c.path << ": " << admitted.error().display();
    } else {
      ASSERT_FALSE(admitted.has_value()) << c.path;
      EXPECT_EQ(admitted.error().display(), c.error) << c.path;
    }
  }
  EXPECT_EQ(validate_input_path((dir_ / "sublink" / "inner.bin").string()),
            fs::canonical(dir_ / "sub" / "inner.bin").string());
}

TEST_F(FilesTest, ReadValidatedFileBytesUsesTheCallersContext) {
  auto bytes = read_validated_file_bytes((dir_ / "real.bin").string(), "read file for tests");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
  // A /proc file reports length 0 and has content: its length and its bytes disagree.
  auto proc = read_validated_file_bytes("/proc/self/status", "read file for tests");
  ASSERT_FALSE(proc.has_value());
  EXPECT_EQ(proc.error().display(), "read file for tests: file changed size while it was read");
}

TEST_F(FilesTest, AFileLargerThanMemoryIsRefusedBeforeAnythingIsAllocated) {
  const uint64_t memory = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  auto sparse = dir_ / "sparse.bin";
  write(sparse, "");
  fs::resize_file(sparse, memory + (1ull << 30));
  auto bytes = read_validated_file_bytes(sparse.string(), "read file for tests");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().display(), "read file for tests: file of " + std::to_string(memory + (1ull << 30)) +
                                         " bytes is too large to read into memory");
  EXPECT_EQ(bytes.error().kind(), ErrorKind::Io);
}

// A symbolic link swapped in at the path, again and again, while the path is admitted and
// hashed: the link's target is never what gets hashed.
TEST_F(FilesTest, ALinkSwappedInIsNeverFollowed) {
  const fs::path path = dir_ / "raced.bin";
  write(dir_ / "plain.bin", "the file itself");
  write(dir_ / "secret.bin", "what the link points to");
  const std::string secret_root = codec::hex_encode(crypto::blake3(as_bytes("what the link points to")));
  fs::create_symlink(dir_ / "secret.bin", dir_ / "link-to-secret");
  std::atomic<bool> done = false;
  std::thread swapper([&] {
    while (!done) {
      fs::copy_file(dir_ / "plain.bin", dir_ / "plain.tmp", fs::copy_options::overwrite_existing);
      fs::rename(dir_ / "plain.tmp", path);
      fs::copy_symlink(dir_ / "link-to-secret", dir_ / "link.tmp");
      fs::rename(dir_ / "link.tmp", path);
    }
  });
  int hashed = 0, refused = 0, escaped = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    auto file = admit_file(path.string(), "read for tests");
    if (!file) {
      ++refused;
      continue;
    }
    auto root = hash_file_root(*file, std::nullopt, "hash file root");
    if (!root) continue;
    ++hashed;
    escaped += codec::hex_encode(*root) == secret_root;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(escaped, 0);
  EXPECT_GT(hashed, 0);
  EXPECT_GT(refused, 0);
}

// A file cut short while it is hashed: the root is that of the whole file or of the cut
// file, or the hash is refused; never a root of bytes the file never held.
TEST_F(FilesTest, AFileCutWhileItIsHashedIsRefused) {
  const size_t whole = 24 << 20, cut = 9 << 20;
  std::string content(whole, '\0');
  for (size_t i = 0; i < whole; ++i) content[i] = static_cast<char>(i * 2654435761u >> 24);
  const std::string whole_root = codec::hex_encode(crypto::blake3(as_bytes(content)));
  const std::string cut_root = codec::hex_encode(crypto::blake3(as_bytes(std::string_view(content).substr(0, cut))));
  int refused = 0;
  // Through the read-ahead ring, the calling thread alone, and several threads hashing
  // blocks of a mapping (where a cut page raises SIGBUS, which the guard turns into the
  // same failure).
  const FileThreads thread_counts[] = {FileThreads{}, FileThreads{1}, FileThreads{2}, FileThreads{3}, FileThreads{8}};
  for (int round = 0; round < 30; ++round) {
    const fs::path path = dir_ / "cut.bin";
    write(path, content);
    auto file = admit_file(path.string(), "read for tests");
    ASSERT_TRUE(file.has_value());
    std::thread cutter([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(250 * (round / 5)));
      ::truncate(path.c_str(), static_cast<off_t>(round % 7 == 6 ? 0 : cut));
    });
    auto root = hash_file_root(*file, thread_counts[round % 5], "hash file root");
    cutter.join();
    if (!root) {
      EXPECT_EQ(root.error().display(), "hash file root: file changed size while it was read");
      ++refused;
      continue;
    }
    std::string hex = codec::hex_encode(*root);
    EXPECT_TRUE(hex == whole_root || hex == cut_root) << "round " << round;
  }
  EXPECT_GT(refused, 0);
}

// A small file is hashed in one read asked for one byte more than its length: a file
// grown or cut after it was admitted is refused, one of its length hashes to its root.
TEST_F(FilesTest, ASmallFileChangedAfterItsAdmissionIsRefused) {
  struct Case {
    size_t admitted, now;
  };
  const Case cases[] = {{0, 0}, {0, 1}, {1, 0}, {4096, 4096}, {4096, 4097}, {4096, 4095}, {4096, 0},
                        {(256 << 10) - 1, (256 << 10) - 1}, {(256 << 10) - 1, 256 << 10}, {256 << 10, (256 << 10) + 1}};
  for (const auto& c : cases) {
    for (const FileThreads threads : {FileThreads{}, FileThreads{1}, FileThreads{2}}) {
      const fs::path path = dir_ / "small.bin";
      const std::string before(c.admitted, 'a'), after(c.now, 'b');
      write(path, before);
      auto file = admit_file(path.string(), "read for tests");
      ASSERT_TRUE(file.has_value());
      write(path, after);  // the same file, rewritten in place
      auto root = hash_file_root(*file, threads, "hash file root");
      if (c.admitted == c.now) {
        ASSERT_TRUE(root.has_value()) << c.admitted;
        EXPECT_EQ(*root, crypto::blake3(as_bytes(after))) << c.admitted;
      } else {
        ASSERT_FALSE(root.has_value()) << c.admitted << " -> " << c.now;
        EXPECT_EQ(root.error().display(), "hash file root: file changed size while it was read");
      }
    }
  }
}

// Progress counts every byte hashed and every file finished exactly once, whichever
// path reads the file (alone, with read-ahead, in blocks on several threads, in a batch,
// for a descriptor), and only while counters are entered on the calling thread.
TEST_F(FilesTest, ProgressCountsEveryByteOnce) {
  const std::vector<size_t> sizes = {0, 1, 1000, (1 << 20) + 1, (9 << 20) + 5, (40 << 20) + 3};
  std::vector<std::string> paths;
  uint64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    paths.push_back((dir_ / ("p" + std::to_string(i))).string());
    write(paths.back(), std::string(sizes[i], static_cast<char>('a' + i)));
    total += sizes[i];
  }
  std::vector<std::string_view> views(paths.begin(), paths.end());
  for (FileThreads threads : {FileThreads{}, FileThreads{1}, FileThreads{2}, FileThreads{4}}) {
    auto counters = std::make_shared<ProgressCounters>();
    Progress::enter(counters);
    for (const auto& path : paths) ASSERT_TRUE(hash_file_root(*admit_file(path, "t"), threads, "t"));
    ASSERT_TRUE(hash_file_roots(views, threads, "t"));
    auto descriptor = content::hash_file_content_descriptor(*admit_file(paths.back(), "t"), 1024, "a", "m", "c");
    ASSERT_TRUE(descriptor);
    Progress::leave(counters.get());
    EXPECT_EQ(counters->bytes.load(), 2 * total + sizes.back()) << threads.value_or(99);
    EXPECT_EQ(counters->files.load(), 2 * sizes.size() + 1) << threads.value_or(99);
    // Left: nothing more is counted.
    ASSERT_TRUE(hash_file_root(*admit_file(paths.back(), "t"), threads, "t"));
    EXPECT_EQ(counters->bytes.load(), 2 * total + sizes.back());
  }
}

}  // namespace
}  // namespace kestrum
