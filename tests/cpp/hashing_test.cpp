// BLAKE3 on one and several threads, and content roots of files read through the
// read-ahead ring, against the shared digests at every chunk and subtree boundary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "crypto/sha256.hpp"
#include "files/admission.hpp"
#include "files/roots.hpp"
#include "files/stream.hpp"
#include "json/fields.hpp"
#include "vectors.hpp"

namespace kestrum {
namespace {

struct LengthCase {
  uint64_t input_len = 0;
  std::string hash;
  static constexpr std::string_view json_name = "LengthCase";
  static constexpr auto json_fields() {
    return std::tuple{json::field("input_len", &LengthCase::input_len), json::field("hash", &LengthCase::hash)};
  }
};
struct LengthVectors {
  std::vector<LengthCase> cases;
  static constexpr std::string_view json_name = "LengthVectors";
  static constexpr auto json_fields() { return std::tuple{json::field("cases", &LengthVectors::cases)}; }
};
struct BaoHash {
  uint64_t input_len = 0;
  std::string bao_hash;
  static constexpr std::string_view json_name = "BaoHash";
  static constexpr auto json_fields() {
    return std::tuple{json::field("input_len", &BaoHash::input_len), json::field("bao_hash", &BaoHash::bao_hash)};
  }
};
struct BaoHashes {
  std::vector<BaoHash> hash;
  static constexpr std::string_view json_name = "BaoHashes";
  static constexpr auto json_fields() { return std::tuple{json::field("hash", &BaoHashes::hash)}; }
};

// A 4-byte little-endian counter starting at 1, cut to `n` bytes.
std::vector<uint8_t> input_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(((i / 4) + 1) >> (8 * (i % 4)));
  return out;
}

const std::vector<LengthCase>& cases() {
  static const std::vector<LengthCase> all = [] {
    auto parsed = json::parse<LengthVectors>(read_vector_file("blake3_lengths.json"));
    if (!parsed) ADD_FAILURE() << parsed.error();
    return parsed ? parsed->cases : std::vector<LengthCase>{};
  }();
  return all;
}

TEST(Blake3Vectors, AgreeWithTheOfficialBaoDigests) {
  auto bao = json::parse<BaoHashes>(read_vector_file("bao_hashes.json"));
  ASSERT_TRUE(bao.has_value()) << bao.error();
  ASSERT_FALSE(bao->hash.empty());
  for (const auto& b : bao->hash) {
    bool found = false;
    for (const auto& c : cases()) found = found || (c.input_len == b.input_len && c.hash == b.bao_hash);
    EXPECT_TRUE(found) << b.input_len;
  }
}

TEST(Blake3Vectors, EveryThreadCountGivesTheOneDigest) {
  ASSERT_GT(cases().size(), 50u);
  for (const auto& c : cases()) {
    auto data = input_bytes(c.input_len);
    EXPECT_EQ(codec::hex_encode(crypto::blake3(data)), c.hash) << c.input_len;
    for (uint64_t threads : {1, 2, 3, 8})
      EXPECT_EQ(codec::hex_encode(crypto::blake3_hash_with_threads(data, threads)), c.hash)
          << c.input_len << " bytes on " << threads << " threads";
  }
}

// An incremental hasher fed in pieces, large pieces hashed on several threads, gives
// the digest of the whole input however it is cut (pieces straddle every chunk, leaf
// and subtree boundary of the vector lengths).
TEST(Blake3Vectors, PiecesOnThreadsGiveTheOneDigest) {
  for (const auto& c : cases()) {
    auto data = input_bytes(c.input_len);
    std::vector<size_t> piece_sizes = {1000, 64 << 10, (3 << 20) + 7, data.size() + 1};
    if (c.input_len <= (64 << 10)) piece_sizes.push_back(1);
    for (size_t piece : piece_sizes) {
      for (uint64_t threads : {1, 2, 3, 8}) {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        // A first odd piece puts later pieces off every boundary.
        size_t at = std::min<size_t>(data.size(), 777);
        blake3_hasher_update(&hasher, data.data(), at);
        for (; at < data.size(); at += piece)
          crypto::blake3_update_with_threads(
              hasher, std::span<const uint8_t>(data).subspan(at, std::min(piece, data.size() - at)), threads);
        Hash32 out;
        blake3_hasher_finalize(&hasher, out.data(), out.size());
        EXPECT_EQ(codec::hex_encode(out), c.hash) << c.input_len << " bytes in pieces of " << piece << " on "
                                                  << threads << " threads";
      }
    }
  }
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrum-stream-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::vector<uint8_t>& bytes) {
    auto path = dir_ / ("f" + std::to_string(bytes.size()));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::filesystem::path dir_;
};

// Both sides of the stream see every byte once, in order, whether the file is read in
// turn or through the ring (from kReadAheadMinSize on), and the roots match the vectors.
TEST_F(StreamTest, BothSidesSeeTheWholeFileInOrder) {
  for (size_t n : {size_t{0}, size_t{1}, kStreamPieceSize - 1, kStreamPieceSize, kStreamPieceSize + 1,
                   size_t{kReadAheadMinSize} - 1, size_t{kReadAheadMinSize}, size_t{kReadAheadMinSize} + 1,
                   kStreamRingSlots * kStreamPieceSize * 9 + 7 + size_t{kReadAheadMinSize}}) {
    auto bytes = input_bytes(n);
    std::string path = write(bytes);
    auto file = open_regular_file(path);
    ASSERT_TRUE(file.has_value());
    std::vector<uint8_t> reader_side, caller_side;
    auto total = stream_file(
        *file, [&](std::span<const uint8_t> p) { reader_side.insert(reader_side.end(), p.begin(), p.end()); },
        [&](std::span<const uint8_t> p) { caller_side.insert(caller_side.end(), p.begin(), p.end()); });
    ASSERT_TRUE(total.has_value()) << n;
    EXPECT_EQ(*total, n);
    EXPECT_TRUE(reader_side == bytes) << n;
    EXPECT_TRUE(caller_side == bytes) << n;
  }
}

TEST_F(StreamTest, FileRootsMatchTheVectors) {
  for (const auto& c : cases()) {
    if (c.input_len % 1024 > 1 && c.input_len > 4096) continue;  // a sample keeps the test short
    std::string path = write(input_bytes(c.input_len));
    auto file = admit_file(path, "hash file root");
    ASSERT_TRUE(file.has_value());
    for (FileThreads threads :
         {FileThreads{}, FileThreads{0}, FileThreads{1}, FileThreads{2}, FileThreads{3}, FileThreads{8}}) {
      auto root = hash_file_root(*file, threads, "hash file root");
      ASSERT_TRUE(root.has_value()) << root.error().display();
      EXPECT_EQ(codec::hex_encode(*root), c.hash) << c.input_len << " bytes on " << threads.value_or(99) << " threads";
      ASSERT_EQ(::lseek(file->file.fd(), 0, SEEK_SET), 0);
    }
  }
}

// Asked for both, one read gives the root and the SHA-256 of the whole file, on every
// path through the code: alone, with a helper reading ahead (from kReadAheadMinSize on),
// and on many threads.
TEST_F(StreamTest, DigestsGiveTheRootAndTheSha256FromOneRead) {
  for (size_t n : {size_t{0}, size_t{1}, kStreamPieceSize + 1, size_t{kReadAheadMinSize} + 4097}) {
    auto bytes = input_bytes(n);
    std::string path = write(bytes);
    auto file = admit_file(path, "hash file");
    ASSERT_TRUE(file.has_value());
    for (FileThreads threads : {FileThreads{}, FileThreads{1}, FileThreads{2}, FileThreads{4}}) {
      ASSERT_EQ(::lseek(file->file.fd(), 0, SEEK_SET), 0);
      auto digests = hash_file_digests(*file, threads, true, "hash file");
      ASSERT_TRUE(digests.has_value()) << digests.error().display();
      EXPECT_EQ(digests->root, crypto::blake3(bytes)) << n << " bytes on " << threads.value_or(99) << " threads";
      ASSERT_TRUE(digests->sha256.has_value());
      EXPECT_EQ(*digests->sha256, crypto::sha256(bytes)) << n << " bytes on " << threads.value_or(99) << " threads";
      ASSERT_EQ(::lseek(file->file.fd(), 0, SEEK_SET), 0);
      auto root_only = hash_file_digests(*file, threads, false, "hash file");
      ASSERT_TRUE(root_only.has_value());
      EXPECT_EQ(root_only->root, digests->root);
      EXPECT_FALSE(root_only->sha256.has_value());
    }
  }
}

// A batch gives each input's digest in order, whatever the thread count and the mix of
// small inputs (several at a time) and large ones (each on all threads).
TEST(Blake3Vectors, BatchesGiveEachInputsDigestInOrder) {
  std::vector<std::vector<uint8_t>> owned;
  std::vector<std::string> expected;
  for (const auto& c : cases()) {
    owned.push_back(input_bytes(c.input_len));
    expected.push_back(c.hash);
  }
  std::vector<std::span<const uint8_t>> inputs(owned.begin(), owned.end());
  for (uint64_t threads : {0, 1, 2, 3, 8}) {
    auto digests = crypto::blake3_batch(inputs, threads);
    ASSERT_EQ(digests.size(), expected.size());
    for (size_t i = 0; i < digests.size(); ++i)
      EXPECT_EQ(codec::hex_encode(digests[i]), expected[i]) << owned[i].size() << " bytes on " << threads;
  }
}

TEST_F(StreamTest, AReadFailureEndsTheStreamWithTheSystemsText) {
  // A directory opens for reading but cannot be read.
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  FileHandle dir(fd);
  auto total = stream_file(dir, [](std::span<const uint8_t>) {}, [](std::span<const uint8_t>) {});
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().text, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace kestrum
