// Bao outboards and slices against the official vectors (outboards, combined
// encodings, slices and the corruptions a decoder must reject), and outboards of files
// of many blocks on any number of threads.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bao/outboard.hpp"
#include "bao/slice.hpp"
#include "bao/tree.hpp"
#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "json/fields.hpp"
#include "vectors.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// Builds outboards, cuts slices and proofs from them, decodes these again and compares each stage
// with recorded lengths and hashes. Inputs are not stored in the vector file: input_bytes
// regenerates them from a length. The fixture's outboard helper passes them through a real file
// and returns the outboard with its root, and reader then serves both buffers to extract_slice.
// Decoding needs just the root, the slice and the range, so a changed byte has to be noticed from
// those alone. A separate test without the fixture feeds restore_slice extreme lengths.
struct OutboardCase {
  uint64_t input_len = 0, output_len = 0;
  std::string bao_hash, encoded_blake3;
  std::vector<uint64_t> outboard_corruptions, input_corruptions;
  static constexpr std::string_view json_name = "OutboardCase";
  static constexpr auto json_fields() {
    using C = OutboardCase;
    return std::tuple{json::field("input_len", &C::input_len), json::field("output_len", &C::output_len),
                      json::field("bao_hash", &C::bao_hash), json::field("encoded_blake3", &C::encoded_blake3),
                      json::field("outboard_corruptions", &C::outboard_corruptions),
                      json::field("input_corruptions", &C::input_corruptions)};
  }
};
// Expected values for the combined encoding, in which tree nodes and input bytes share one stream.
// One list of corruption offsets is therefore enough, where OutboardCase needs two.
struct EncodeCase {
  uint64_t input_len = 0, output_len = 0;
  std::string bao_hash, encoded_blake3;
  std::vector<uint64_t> corruptions;
  static constexpr std::string_view json_name = "EncodeCase";
  static constexpr auto json_fields() {
    using C = EncodeCase;
    return std::tuple{json::field("input_len", &C::input_len), json::field("output_len", &C::output_len),
                      json::field("bao_hash", &C::bao_hash), json::field("encoded_blake3", &C::encoded_blake3),
                      json::field("corruptions", &C::corruptions)};
  }
};
// One range of an input with the size and BLAKE3 hash of its slice. The corruption offsets count
// from the start of the slice, not of the input.
struct SliceSpec {
  uint64_t start = 0, len = 0, output_len = 0;
  std::string output_blake3;
  std::vector<uint64_t> corruptions;
  static constexpr std::string_view json_name = "SliceSpec";
  static constexpr auto json_fields() {
    using C = SliceSpec;
    return std::tuple{json::field("start", &C::start), json::field("len", &C::len),
                      json::field("output_len", &C::output_len), json::field("output_blake3", &C::output_blake3),
                      json::field("corruptions", &C::corruptions)};
  }
};
// The slices of one input share its root, so the outboard is built once per case.
struct SliceCase {
  uint64_t input_len = 0;
  std::string bao_hash;
  std::vector<SliceSpec> slices;
  static constexpr std::string_view json_name = "SliceCase";
  static constexpr auto json_fields() {
    using C = SliceCase;
    return std::tuple{json::field("input_len", &C::input_len), json::field("bao_hash", &C::bao_hash),
                      json::field("slices", &C::slices)};
  }
};
struct BaoVectors {
  std::vector<EncodeCase> encode;
  std::vector<OutboardCase> outboard;
  std::vector<SliceCase> slice;
  static constexpr std::string_view json_name = "BaoVectors";
  static constexpr auto json_fields() {
    return std::tuple{json::field("encode", &BaoVectors::encode), json::field("outboard", &BaoVectors::outboard),
                      json::field("slice", &BaoVectors::slice)};
  }
};

// Writes 32-bit little-endian counters that start at 1: the first eight bytes are 1 0 0 0 2 0 0 0,
// and byte 1021 is the second byte of counter 256, so it is 1. Chunks therefore differ from each
// other, and a mix-up of chunks changes the hash.
std::vector<uint8_t> input_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(((i / 4) + 1) >> (8 * (i % 4)));
  return out;
}

// The returned function keeps a reference, so the vector must outlive it.
bao::ReadAt reader(const std::vector<uint8_t>& bytes) {
  return [&bytes](uint8_t* out, size_t size, uint64_t offset) -> OsResult<void> {
    // The offset is tested first so that the subtraction cannot wrap; adding offset and size
    // instead could overflow for a huge offset. A read of zero bytes exactly at the end succeeds.
    if (offset > bytes.size() || bytes.size() - offset < size) return std::unexpected(OsError{"past the end"});
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(offset), size, out);
    return {};
  };
}

std::string b3hex(const std::vector<uint8_t>& bytes) {
  return codec::hex_encode(crypto::blake3(bytes));
}

// Gives each test a directory of its own process and the parsed vectors, and removes the directory
// afterwards.
class BaoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("kestrum-bao-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto parsed = json::parse<BaoVectors>(read_vector_file("bao_vectors.json"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on empty
    // vectors.
    ASSERT_TRUE(parsed) << parsed.error();
    vectors_ = std::move(*parsed);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The outboard of `input` written through a file, and its root.
  std::pair<std::vector<uint8_t>, Hash32> outboard(const std::vector<uint8_t>& input, FileThreads threads) {
    auto path = dir_ / "input.bin";
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before it is admitted. Each call overwrites the same input.bin.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    auto file = admit_file(path.string(), "t");
    EXPECT_TRUE(file);
    FILE* out = std::tmpfile();
    auto root = bao::write_outboard(*file, fileno(out), threads);
    EXPECT_TRUE(root) << (root ? "" : root.error().text);
    std::vector<uint8_t> bytes(bao::outboard_len(input.size()));
    // pread takes its own offset, so it does not matter where the writer left the file position.
    EXPECT_EQ(::pread(fileno(out), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // Closing also deletes the temporary file, so the bytes are copied out first.
    std::fclose(out);
    return {bytes, *root};
  }

  fs::path dir_;
  BaoVectors vectors_;
};

TEST_F(BaoTest, OutboardsAndCombinedEncodingsMatchTheVectors) {
  for (const auto& c : vectors_.outboard) {
    const uint64_t n = c.input_len;
    const auto input = input_bytes(n);
    // Each thread setting must reproduce the same recorded root, length and hash.
    for (FileThreads threads : {FileThreads{}, FileThreads{2}, FileThreads{8}}) {
      auto [ob, root] = outboard(input, threads);
      EXPECT_EQ(codec::hex_encode(root), c.bao_hash) << n;
      EXPECT_EQ(ob.size(), c.output_len) << n;
      EXPECT_EQ(b3hex(ob), c.encoded_blake3) << n;
    }
    auto [ob, root] = outboard(input, 1);
    // Decoding the whole input through its outboard; every listed corruption is caught.
    auto decode = [&, &ob = ob, &root = root](const std::vector<uint8_t>& outboard, const std::vector<uint8_t>& in) {
      // The length is read from the header of the outboard passed in, so a changed header reaches
      // the extraction, while decoding uses the true root and length.
      auto slice = bao::extract_slice(bao::read_header(outboard.data()), reader(outboard), reader(in), 0, n, false);
      if (!slice) return false;
      auto bytes = bao::decode_slice(root, *slice, 0, n);
      return bytes.has_value() && *bytes == input;
    };
    EXPECT_TRUE(decode(ob, input)) << n;
    for (uint64_t offset : c.outboard_corruptions) {
      auto bad = ob;
      // Flipping the lowest bit is certain to change the byte, and bad is a new copy for each
      // offset.
      bad[offset] ^= 1;
      EXPECT_FALSE(decode(bad, input)) << n << " outboard byte " << offset;
    }
    for (uint64_t offset : c.input_corruptions) {
      auto bad = input;
      bad[offset] ^= 1;
      EXPECT_FALSE(decode(ob, bad)) << n << " input byte " << offset;
    }
  }
  for (const auto& c : vectors_.encode) {
    const uint64_t n = c.input_len;
    const auto input = input_bytes(n);
    auto [ob, root] = outboard(input, 1);
    // A slice that covers the whole input is the combined encoding, so extract_slice stands in for
    // an encoder here.
    auto combined = bao::extract_slice(n, reader(ob), reader(input), 0, n, false);
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->size(), c.output_len);
    EXPECT_EQ(b3hex(*combined), c.encoded_blake3) << n;
    for (uint64_t offset : c.corruptions) {
      auto bad = *combined;
      bad[offset] ^= 1;
      EXPECT_FALSE(bao::decode_slice(root, bad, 0, n)) << n << " byte " << offset;
    }
  }
}

TEST_F(BaoTest, SlicesMatchTheVectorsAndProofsRestoreThem) {
  for (const auto& c : vectors_.slice) {
    const uint64_t n = c.input_len;
    const auto input = input_bytes(n);
    auto [ob, root] = outboard(input, 1);
    EXPECT_EQ(codec::hex_encode(root), c.bao_hash);
    for (const auto& s : c.slices) {
      const uint64_t start = s.start, count = s.len;
      auto slice = bao::extract_slice(n, reader(ob), reader(input), start, count, false);
      ASSERT_TRUE(slice);
      EXPECT_EQ(slice->size(), s.output_len) << n << " " << start << "+" << count;
      EXPECT_EQ(b3hex(*slice), s.output_blake3) << n << " " << start << "+" << count;
      auto decoded = bao::decode_slice(root, *slice, start, count);
      ASSERT_TRUE(decoded) << decoded.error();
      // Clips the range to the input. With n = 2048, a range of 2000 bytes from 1000 gives 1000 to
      // 2048; one that starts at 5000 gives 2048 to 2048, which is empty.
      const uint64_t from = std::min(start, n), to = std::min(n, start + count);
      EXPECT_EQ(*decoded, std::vector<uint8_t>(input.begin() + from, input.begin() + std::max(from, to)));
      for (uint64_t offset : s.corruptions) {
        auto bad = *slice;
        bad[offset] ^= 1;
        EXPECT_FALSE(bao::decode_slice(root, bad, start, count)) << n << " " << start << " byte " << offset;
      }
      // The proof layout: the slice without the range's own bytes, restored from them.
      if (count == 0 || start >= n) continue;
      auto proof = bao::extract_slice(n, reader(ob), reader(input), start, count, true);
      ASSERT_TRUE(proof);
      // The caller supplies the clipped range, which is not empty because empty ranges and starts
      // at or past the end were skipped above.
      auto restored = bao::restore_slice(*proof, start, std::span<const uint8_t>(input).subspan(from, to - from));
      ASSERT_TRUE(restored) << restored.error();
      // A slice holds whole chunks, so bytes of the edge chunks that lie outside the range must
      // have come from the proof.
      EXPECT_EQ(*restored, *slice);
    }
  }
}

// A proof whose length header claims nearly 2^64 bytes, for a range at the end: the
// nodes the range covers end at the claimed length, never past the range's own bytes
// (their end once wrapped past 2^64 and the hashing read on beyond the range). The range
// bytes end right before an unreadable page, so reading one byte too many is a crash.
TEST(BaoHostile, ProofsClaimingLengthsNearTheTopOfTheRangeStayInTheirBytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = 2;
  // Maps two usable pages and a third that becomes the unreadable one.
  auto* area = static_cast<uint8_t*>(
      ::mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(::mprotect(area + pages * page, page, PROT_NONE), 0);
  for (uint64_t short_of_top : {1ull, 512ull, 1023ull, 1024ull, 1025ull, 4096ull}) {
    // Equals 2^64 - short_of_top, written so that no step overflows: 1 gives 2^64 - 1, the largest
    // value the type holds.
    const uint64_t len = ~uint64_t{0} - short_of_top + 1;
    for (uint64_t range_len : {1ull, 1024ull, 1536ull, 3000ull}) {
      // Ends exactly at the guard page. With 4096-byte pages and a range of 1024, it covers
      // offsets 7168 to 8191 of the area.
      std::span<const uint8_t> range(area + pages * page - range_len, range_len);
      std::vector<uint8_t> proof(bao::kHeaderLen + 64 * 70 + 4096, 0);
      bao::write_header(proof.data(), len);
      // Starting at len - range_len makes the range end exactly at the claimed length.
      auto restored = bao::restore_slice(proof, len - range_len, range);
      // No root is passed in, so the zero-filled proof may be restored or refused. A success must
      // at least hold the header and the range, and a refusal must give a reason.
      if (restored) EXPECT_GE(restored->size(), range_len + bao::kHeaderLen);
      else EXPECT_FALSE(restored.error().empty());
    }
  }
  ::munmap(area, (pages + 1) * page);
}

// Files of many 1 MiB blocks: every thread count writes the same outboard, whose root
// is the content root and which decodes the whole input.
TEST_F(BaoTest, OutboardsOfLargeFilesOnEveryThreadCount) {
  // Exactly one block, one byte over, three blocks plus a chunk and a byte, one byte short of
  // eight blocks, and 67 blocks plus five bytes.
  for (size_t n : {size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{3} << 20) + 1025, (size_t{8} << 20) - 1,
                   (size_t{67} << 20) + 5}) {
    auto input = input_bytes(n);
    // The single-threaded outboard is the reference that the other thread counts are compared
    // with.
    auto [one, root] = outboard(input, 1);
    EXPECT_EQ(root, crypto::blake3(input)) << n;
    for (FileThreads threads : {FileThreads{}, FileThreads{2}, FileThreads{3}, FileThreads{8}})
      EXPECT_EQ(outboard(input, threads).first, one) << n;
    auto slice = bao::extract_slice(n, reader(one), reader(input), 0, n, false);
    ASSERT_TRUE(slice);
    auto decoded = bao::decode_slice(root, *slice, 0, n);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, input);
    // A range straddling a block boundary.
    const uint64_t start = (1 << 20) - 100, count = 300;
    auto part = bao::extract_slice(n, reader(one), reader(input), start, count, false);
    auto got = bao::decode_slice(root, *part, start, count);
    ASSERT_TRUE(got) << got.error();
    // The range begins 100 bytes before the 1 MiB boundary and ends 200 bytes after it. The
    // smallest input stops at the boundary, so its expected result is clipped to 100 bytes.
    EXPECT_EQ(*got, std::vector<uint8_t>(input.begin() + start, input.begin() + std::min<uint64_t>(n, start + count)));
  }
}

}  // namespace
}  // namespace kestrum
