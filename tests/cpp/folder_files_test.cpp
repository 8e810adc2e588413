// The files of a folder release: walked, opened where they are hashed and hashed on any
// number of threads, small and large files mixed, with and without SHA-256, always
// giving the same entries in path order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "crypto/sha256.hpp"
#include "release/folder.hpp"

namespace kestrum::release {
namespace {

namespace fs = std::filesystem;

class FolderFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrum-folder-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random_());
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return bytes;
  }
  fs::path dir_;
  std::mt19937 random_{7};
};

// Large files (hashed on every thread at once) among many small ones (hashed a batch at
// a time on each thread): the same entries whatever the thread count.
TEST_F(FolderFilesTest, SmallAndLargeFilesGiveTheSameEntriesOnEveryThreadCount) {
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 150; ++i) contents["d" + std::to_string(i % 7) + "/f" + std::to_string(i)] = write(
      "d" + std::to_string(i % 7) + "/f" + std::to_string(i), static_cast<size_t>(i * 97 % 5000));
  for (const auto& [name, size] : {std::pair{"d3/large-a", (32u << 20) + 1}, std::pair{"large-b", 40u << 20}})
    contents[name] = write(name, size);
  for (bool sha256 : {false, true}) {
    for (FileThreads threads : {FileThreads{}, FileThreads{1}, FileThreads{2}, FileThreads{3}, FileThreads{8}}) {
      auto files = list_folder_files(dir_.string(), threads, nullptr, sha256);
      ASSERT_TRUE(files) << files.error().display();
      ASSERT_EQ(files->source_files.size(), contents.size());
      auto expected = contents.begin();
      for (const auto& entry : files->source_files) {
        const auto bytes = as_bytes(expected->second);
        EXPECT_EQ(entry.source_uri, expected->first);
        EXPECT_EQ(entry.byte_length, expected->second.size()) << entry.source_uri;
        EXPECT_EQ(entry.content_hash, codec::hex_encode(crypto::blake3(bytes))) << entry.source_uri;
        EXPECT_EQ(entry.sha256, sha256 ? std::optional(codec::hex_encode(crypto::sha256(bytes))) : std::nullopt)
            << entry.source_uri;
        ++expected;
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::release
