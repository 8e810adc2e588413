// Opening admitted files: a link or special file swapped in after admission is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "files/admission.hpp"
#include "files/roots.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrum-files-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "real.bin") << "abc";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, OpenRefusesALinkSwappedInAfterAdmission) {
  auto admitted = validate_input_path((dir_ / "real.bin").string());
  ASSERT_TRUE(admitted.has_value());
  fs::rename(dir_ / "real.bin", dir_ / "moved.bin");
  fs::create_symlink(dir_ / "moved.bin", dir_ / "real.bin");
  auto opened = open_regular_file(*admitted);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text, "Too many levels of symbolic links (os error 40)");
  auto root = hash_file_streaming_root(*admitted, 1024);
  ASSERT_FALSE(root.has_value());
}

TEST_F(FilesTest, OpenRefusesSpecialFilesWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto opened = open_regular_file((dir_ / "fifo").string());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text, "path must reference a regular file");
}

TEST_F(FilesTest, ReadValidatedFileBytesUsesTheCallersContext) {
  auto bytes = read_validated_file_bytes((dir_ / "real.bin").string(), "read file for tests");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "abc");
  auto missing = read_validated_file_bytes((dir_ / "missing").string(), "read file for tests");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "validate input path: failed to stat path: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrum
