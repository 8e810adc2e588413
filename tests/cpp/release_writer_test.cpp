// Releases written as their files are found: the documents are byte for byte those the
// in-memory writer makes of the same entries (names that sort in tricky orders, entries
// that land on the listing's chunk boundaries, SHA-256 digests, a continued release),
// the folder release is that writer fed by the walk in path order, and entries out of
// order are refused. The large-document tools beneath it (signing a message in pieces,
// reading a document one array element at a time) agree with their whole-text forms.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "crypto/ed25519.hpp"
#include "files/walk.hpp"
#include "json/array_stream.hpp"
#include "release/documents.hpp"
#include "release/file_hasher.hpp"
#include "release/folder_release.hpp"
#include "release/release_files.hpp"
#include "release/release_writer.hpp"
#include "release/reuse.hpp"
#include "release/statement.hpp"

namespace kestrum::release {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ReleaseWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrum-release-writer-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, size_t size) {
    fs::create_directories((dir_ / "data" / name).parent_path());
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random_());
    std::ofstream(dir_ / "data" / name, std::ios::binary) << bytes;
  }

  // Names whose byte order is not the order of a naive walk or of a locale: a file
  // beside a folder of the same stem ("a.b" < "a/..." < "a0"), upper before lower case,
  // multi-byte UTF-8 after ASCII, quotes and backslashes that JSON escapes, long names
  // (entries near a whole chunk), and a few thousand plain ones in nested folders.
  void tricky_folder() {
    for (const char* name :
         {"a.b", "a0", "a-", "ab/c", "ab.c", "ab0", "A", "B/a", "Z", "z", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac/x",
          "sp ace", "quo\"te", "back\\slash", "tab#hash", "deep/er/and/deeper/f", "deep/er/and/deeper.f", "deep/er0"})
      write(name, random_() % 300);
    write("a/b", 10);
    write(std::string(240, 'L') + "/" + std::string(250, 'n'), 3);
    write(std::string(250, 'm'), 3);
    // An entry longer than a chunk is never moved.
    write(std::string(250, 'p') + "/" + std::string(250, 'q') + "/" + std::string(250, 'r') + "/" +
              std::string(250, 's') + "/" + std::string(250, 't'),
          1);
    for (int i = 0; i < 3000; ++i)
      write("d" + std::to_string(i % 37) + "/f" + std::to_string(i * 7919 % 10007) + (i % 3 ? ".bin" : ""),
            random_() % 64);
  }

  ReleaseRequest request(std::string version = "1") const {
    return ReleaseRequest{"survey", version, "2026-06-01T00:00:00Z", std::nullopt, std::nullopt, {}};
  }

  // The documents written by the in-memory writer and by the streamed one from the same
  // walk, compared file by file.
  void same_documents(const FolderFiles& files, bool sha256, std::optional<dataset::DatasetProvenanceBundle> prior,
                      const std::string& version) {
    auto made = make_release(request(version), files.source_files, &files, prior, kKey);
    ASSERT_TRUE(made) << made.error().display();
    const fs::path out = dir_ / ("out-" + version + (sha256 ? "-sha" : ""));
    fs::create_directories(out);
    auto writer = ReleaseWriter::open(out, request(version), kKey, true, sha256, prior);
    ASSERT_TRUE(writer) << writer.error().display();
    for (size_t i = 0; i < files.source_files.size(); ++i)
      ASSERT_TRUE((*writer)->add(files.source_files[i], &files.file_states[i]));
    auto written = (*writer)->finish(std::move(prior), files.walked_at_ns);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(slurp(out / kListingName), made->listing);
    EXPECT_EQ(slurp(out / kBundleName), made->bundle);
    EXPECT_EQ(slurp(out / kStateName), *made->state);
    EXPECT_EQ(slurp(out / kStatementName), *made->statement);
    EXPECT_EQ(written->files, files.source_files.size());
    EXPECT_TRUE(written->statement);
    // Only the documents are left: the spools had no names.
    size_t names = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out)) ++names;
    EXPECT_EQ(names, 4u);
  }

  fs::path dir_;
  std::mt19937 random_{11};
};

TEST_F(ReleaseWriterTest, WritesTheBytesOfTheInMemoryWriter) {
  tricky_folder();
  for (bool sha256 : {false, true}) {
    auto files = list_folder_files((dir_ / "data").string(), 3, nullptr, sha256);
    ASSERT_TRUE(files) << files.error().display();
    ASSERT_GT(files->source_files.size(), 2500u);
    // The walk hands the files over in byte order of their paths.
    for (size_t i = 1; i < files->source_files.size(); ++i)
      ASSERT_LT(files->source_files[i - 1].source_uri, files->source_files[i].source_uri);
    same_documents(*files, sha256, std::nullopt, "1");
  }
}

TEST_F(ReleaseWriterTest, ContinuesAReleaseWithTheSameBytes) {
  tricky_folder();
  auto files = list_folder_files((dir_ / "data").string(), 2, nullptr, false);
  ASSERT_TRUE(files);
  auto first = make_release(request("1"), files->source_files, &*files, std::nullopt, kKey);
  ASSERT_TRUE(first);
  same_documents(*files, false, first->signed_bundle, "2");
}

TEST_F(ReleaseWriterTest, TheFolderReleaseIsTheWalkInPathOrder) {
  tricky_folder();
  const fs::path out = dir_ / "folder-release";
  fs::create_directories(out);
  auto released =
      write_folder_release((dir_ / "data").string(), out.string(), request(), kKey, 4, nullptr, std::nullopt, false);
  ASSERT_TRUE(released) << released.error().display();
  auto files = list_folder_files((dir_ / "data").string(), 1, nullptr, false);
  ASSERT_TRUE(files);
  auto made = make_release(request(), files->source_files, &*files, std::nullopt, kKey);
  ASSERT_TRUE(made);
  EXPECT_EQ(slurp(out / kListingName), made->listing);
  EXPECT_EQ(slurp(out / kBundleName), made->bundle);
  EXPECT_EQ(slurp(out / kStatementName), *made->statement);
  EXPECT_EQ(released->files, files->source_files.size());
}

TEST_F(ReleaseWriterTest, AReleaseOfNoFilesHasNoStatement) {
  const fs::path out = dir_ / "empty";
  fs::create_directories(out);
  auto writer = ReleaseWriter::open(out, request(), kKey, true, false, std::nullopt);
  ASSERT_TRUE(writer);
  auto written = (*writer)->finish(std::nullopt, 5);
  ASSERT_TRUE(written) << written.error().display();
  FolderFiles none;
  none.walked_at_ns = 5;
  auto made = make_release(request(), {}, &none, std::nullopt, kKey);
  ASSERT_TRUE(made);
  EXPECT_FALSE(written->statement);
  EXPECT_FALSE(fs::exists(out / kStatementName));
  EXPECT_EQ(slurp(out / kListingName), made->listing);
  EXPECT_EQ(slurp(out / kBundleName), made->bundle);
  EXPECT_EQ(slurp(out / kStateName), *made->state);
}

TEST_F(ReleaseWriterTest, RefusesEntriesOutOfOrderOrUnfitForAListing) {
  DigestedEntry entry;
  entry.content_hash = std::string(64, 'a');
  entry.byte_length = 1;
  FileState state;
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"b", "a"}, "build file listing: source_files[1].source_uri \"a\" comes before the path listed before it"},
           {{"a", "a"}, "build file listing: source_files[1].source_uri \"a\" is listed twice"},
           {{"x/../y"}, "build file listing: source_files[0].source_uri \"x/../y\" has a '..' name"},
       }) {
    const fs::path out = dir_ / ("refused-" + std::to_string(c.paths.size()) + c.paths.back().substr(0, 1));
    fs::remove_all(out);
    fs::create_directories(out);
    auto writer = ReleaseWriter::open(out, request(), kKey, true, false, std::nullopt);
    ASSERT_TRUE(writer);
    Result<void> added;
    for (const auto& path : c.paths) {
      entry.source_uri = path;
      added = (*writer)->add(entry, &state);
      if (!added) break;
    }
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(), c.message);
  }
}

// A previous release read beside the walk is read to its ends before the release is
// done, and its bytes must be those that verified: a file state changed in place past
// what the reader had read ahead fails the release; one left alone passes.
TEST_F(ReleaseWriterTest, APreviousReleaseChangedWhileItIsReadFailsTheRelease) {
  for (int i = 0; i < 20000; ++i) std::ofstream(dir_ / "data" / ("f" + std::to_string(100000 + i)));
  const fs::path first = dir_ / "v1";
  fs::create_directories(first);
  ASSERT_TRUE(write_folder_release((dir_ / "data").string(), first.string(), request(), kKey, 4, nullptr,
                                   std::nullopt, false));
  auto bundle = read_bundle_file_without_files((first / kBundleName).string(), "read previous bundle");
  ASSERT_TRUE(bundle) << bundle.error().display();
  for (bool changed : {false, true}) {
    auto base = ReuseBase::from_files(*bundle, (first / kListingName).string(), (first / kStateName).string());
    ASSERT_TRUE(base) << base.error().display();
    struct stat st;
    ASSERT_EQ(::lstat((dir_ / "data" / "f100000").c_str(), &st), 0);
    // Just written: too recent to vouch for its bytes, whatever the state says.
    EXPECT_EQ(base->reusable("f100000", st, false), nullptr);
    if (changed) {
      // The last entry's inode, one digit changed: still JSON, another record.
      const std::string state = slurp(first / kStateName);
      const size_t at = state.rfind("\"inode\":") + 8;
      const int fd = ::open((first / kStateName).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const char digit = state[at] == '9' ? '8' : '9';
      ASSERT_EQ(::pwrite(fd, &digit, 1, static_cast<off_t>(at)), 1);
      ::close(fd);
    }
    auto confirmed = base->confirm();
    EXPECT_EQ(confirmed.has_value(), !changed);
    if (!confirmed)
      EXPECT_EQ(confirmed.error().display(),
                "verify previous release: its listing or file state changed while this release read them; release "
                "again");
  }
}

// Outcomes handed on in order: thousands that need no hashing come after a large file
// still waiting in an unsent batch (and then left for every thread to hash); the caller
// helps it along instead of holding them all, and every outcome comes out in order.
TEST(FileHasherOrder, OutcomesWaitingForALargeFileAreHandedOnInOrder) {
  const fs::path dir = fs::temp_directory_path() / ("kestrum-hasher-order-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "big.bin", std::ios::binary) << std::string(40 << 20, 'x');
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto directory = std::make_shared<const FileHandle>(fd);
  FileHasher hasher(4);
  std::vector<size_t> order;
  size_t most_waiting = 0;
  const FileHasher::Sink sink = [&](HashedFile&& h) -> Result<void> {
    order.push_back(h.index);
    return {};
  };
  ASSERT_TRUE(hasher.add(0, UnopenedFile{"big.bin", directory, "big.bin", std::nullopt}));
  constexpr size_t kDone = 10000;
  for (size_t i = 1; i <= kDone; ++i) {
    HashedFile done;
    done.index = i;
    done.root = Hash32{};
    hasher.add_done(std::move(done));
    ASSERT_TRUE(hasher.deliver_in_order(sink));
    most_waiting = std::max(most_waiting, i + 1 - order.size());
  }
  ASSERT_TRUE(hasher.finish_in_order(sink));
  ASSERT_EQ(order.size(), kDone + 1);
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
  EXPECT_LE(most_waiting, 4097u);
  fs::remove_all(dir);
}

TEST(SignPieces, GivesTheSignatureOfTheWholeMessage) {
  crypto::Ed25519Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 13 + 1);
  crypto::Ed25519KeyPair pair(seed);
  std::mt19937 random(3);
  for (size_t size : {0u, 1u, 63u, 64u, 1000u, 70000u, 300001u}) {
    std::vector<uint8_t> message(size);
    for (auto& b : message) b = static_cast<uint8_t>(random());
    const auto whole = pair.sign(message);
    const auto pieces = pair.sign_pieces([&](const crypto::Ed25519KeyPair::Pieces& piece) {
      for (size_t at = 0; at < message.size();) {
        const size_t n = std::min<size_t>(message.size() - at, 1 + random() % 5000);
        piece(std::span<const uint8_t>(message.data() + at, n));
        at += n;
      }
    });
    EXPECT_EQ(whole, pieces) << size;
    EXPECT_TRUE(crypto::ed25519_verify(pair.public_key(), message, pieces));
    // Checked in pieces, as the whole-message check judges it: the signature, and the
    // signature with any one bit changed, or of another message.
    auto in_pieces = [&](const std::vector<uint8_t>& m) {
      return [&m](const crypto::Ed25519KeyPair::Pieces& piece) {
        for (size_t at = 0; at < m.size(); at += 777)
          piece(std::span<const uint8_t>(m).subspan(at, std::min<size_t>(777, m.size() - at)));
      };
    };
    EXPECT_TRUE(crypto::ed25519_verify_pieces(pair.public_key(), in_pieces(message), pieces)) << size;
    for (size_t bit : {0u, 9u, 255u, 256u, 300u, 511u}) {
      auto bad = pieces;
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_EQ(crypto::ed25519_verify_pieces(pair.public_key(), in_pieces(message), bad),
                crypto::ed25519_verify(pair.public_key(), message, bad))
          << size << " " << bit;
      EXPECT_FALSE(crypto::ed25519_verify_pieces(pair.public_key(), in_pieces(message), bad));
    }
    auto other = message;
    other.push_back(1);
    EXPECT_FALSE(crypto::ed25519_verify_pieces(pair.public_key(), in_pieces(other), pieces));
  }
  // S not below the group order: refused, as the whole-message check refuses it.
  std::vector<uint8_t> empty;
  auto signature = pair.sign(empty);
  std::fill(signature.begin() + 32, signature.end(), 0xff);
  EXPECT_FALSE(crypto::ed25519_verify_pieces(pair.public_key(), [](const auto&) {}, signature));
}

// The elements and the frame of a document read one element at a time, against the
// whole text: white space anywhere JSON allows it, nested paths, and broken texts.
TEST(ArrayStream, ReadsTheElementsAndTheFrame) {
  struct Case {
    std::string text;
    std::vector<std::string> path;
    std::vector<std::string> elements;
    std::string frame;  // empty: fails
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"files":[{"x":1},{"y":[2,3]}],"z":"]"})",
       {"files"},
       {R"({"x":1})", R"({"y":[2,3]})"},
       R"({"a":1,"files":[],"z":"]"})"},
      {" {\n \"a\" : \"[\\\"\" ,\n \"files\" : [ 1 , \"s,t\" , {\"q\":\"}\"} ] } \n",
       {"files"},
       {"1", "\"s,t\"", "{\"q\":\"}\"}"},
       " {\n \"a\" : \"[\\\"\" ,\n \"files\" : [] } \n"},
      {R"({"m":{"id":"x","files":[]},"n":2})", {"m", "files"}, {}, R"({"m":{"id":"x","files":[]},"n":2})"},
      {R"({"files":[1,]})", {"files"}, {"1"}, ""},
      {R"({"files":[1 2]})", {"files"}, {"1"}, ""},
      {R"({"other":[1]})", {"files"}, {}, ""},
      {R"({"files":[{"x":1})", {"files"}, {}, ""},
  };
  const fs::path path = fs::temp_directory_path() / ("kestrum-array-stream-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary) << c.text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string seen;
    auto stream = json::ArrayStream::open(fd, c.path, "read test", [&](std::span<const uint8_t> bytes) {
      seen.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    std::vector<std::string> elements;
    Result<std::string> frame = fail(KestrumError::io("read test", "not read"));
    if (stream) {
      for (;;) {
        auto next = (*stream)->next();
        if (!next) {
          frame = fail(std::move(next.error()));
          break;
        }
        if (!*next) {
          frame = (*stream)->frame();
          break;
        }
        elements.emplace_back(**next);
      }
    }
    ::close(fd);
    if (c.frame.empty()) {
      EXPECT_FALSE(frame) << c.text;
      continue;
    }
    ASSERT_TRUE(frame) << c.text << ": " << frame.error().display();
    EXPECT_EQ(*frame, c.frame);
    EXPECT_EQ(elements, c.elements);
    EXPECT_EQ(seen, c.text);
  }
  fs::remove(path);
}

}  // namespace
}  // namespace kestrum::release
