// Content descriptors: canonical hash, validation order, and the file builder's refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "codec/hex.hpp"
#include "content/content.hpp"

namespace kestrum::content {
namespace {

// Exercises content descriptors from JSON text to hash, through validation, and from a file on
// disk. This string is the reference descriptor: it is already in canonical form, so the tests can
// compare it byte for byte, and the validation cases each parse it anew and edit the result. The
// file tests go through admit_file and then hash_file_content_descriptor, and compare the full
// error text to tell which step refused.
const std::string kAbcDescriptor =
    R"({"artifact_id":"abc.txt","content_root_hash":"6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",)"
    R"("content_commitment_profile":"blake3_root_v1","chunk_size":1024,"leaf_count":1,"byte_length":3,)"
    R"("media_type":"application/octet-stream","created_at":"1970-01-01T00:00:00Z","outboard_ref":null,)"
    R"("outboard_hash":null,"storage_bindings":[],"container_profile":null,"c2pa_hard_bindings":[{"alg":"sha256",)"
    R"("hash":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}],"c2pa_manifest_ref":null,)"
    R"("c2pa_manifest_hash":null})";

// A parse failure is recorded with its message and an empty descriptor is returned, so the caller
// does not dereference an error.
ContentDescriptor parse(std::string_view text) {
  auto d = json::from_json<ContentDescriptor>("parse content descriptor", text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().display());
  return d ? *d : ContentDescriptor{};
}

TEST(ContentDescriptor, CanonicalHashIgnoresLayoutAndUndeclaredKeys) {
  ContentDescriptor d = parse(kAbcDescriptor);
  // Writing the parsed descriptor gives back the same text, with the key order and the explicit
  // nulls included.
  EXPECT_EQ(json::to_json(d), kAbcDescriptor);
  EXPECT_EQ(codec::hex_encode(compute_content_descriptor_hash(d)),
            "a35ecaf1d17dcee6639b051fc01fbfb5d21a12c8b16384f8374ad2babd65bbf6");
  // Another key order, white space, an undeclared key, and absent optionals.
  ContentDescriptor loose = parse(R"({
    "extra": {"nested": [1, 2, {"x": null}]},
    "c2pa_hard_bindings": [{"hash": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "alg": "sha256"}],
    "storage_bindings": [], "created_at": "1970-01-01T00:00:00Z", "media_type": "application/octet-stream",
    "byte_length": 3, "leaf_count": 1, "chunk_size": 1024, "content_commitment_profile": "blake3_root_v1",
    "content_root_hash": "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85", "artifact_id": "abc.txt"
  })");
  // The hash is computed from the parsed fields, so layout and the extra key are gone by then, and
  // absent optionals count the same as nulls.
  EXPECT_EQ(compute_content_descriptor_hash(loose), compute_content_descriptor_hash(d));
}

TEST(ContentDescriptor, ReadingRules) {
  auto no_bindings = json::from_json<ContentDescriptor>(
      "c", R"({"artifact_id":"a","content_root_hash":"h","content_commitment_profile":"p","chunk_size":1,)"
           R"("leaf_count":0,"byte_length":0,"media_type":"m","created_at":"t","storage_bindings":[]})");
  ASSERT_TRUE(no_bindings.has_value());
  // A missing c2pa_hard_bindings list reads as empty, while a missing storage_bindings list is an
  // error, as the next case shows.
  EXPECT_TRUE(no_bindings->c2pa_hard_bindings.empty());
  auto no_storage = json::from_json<ContentDescriptor>(
      "parse content descriptor",
      R"({"artifact_id":"a","content_root_hash":"h","content_commitment_profile":"p","chunk_size":1,)"
      R"("leaf_count":0,"byte_length":0,"media_type":"m","created_at":"t"})");
  ASSERT_FALSE(no_storage.has_value());
  // The text is 156 characters long, so the column is that of the closing brace, where the missing
  // field is noticed.
  EXPECT_EQ(no_storage.error().display(),
            "parse content descriptor: invalid json: missing field `storage_bindings` at line 1 column 156");
}

TEST(ContentDescriptor, ValidationStopsAtTheFirstProblem) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(ContentDescriptor&);
    const char* display;  // null: valid
  };
  const Case cases[] = {
      {[](ContentDescriptor&) {}, nullptr},
      {[](ContentDescriptor& d) {
         // Two fields are broken but only artifact_id is reported, as it is checked first. U+2028
         // counts as white space.
         d.artifact_id = " \u2028";
         d.media_type = "";
       },
       "validate content descriptor: artifact_id must not be empty"},
      {[](ContentDescriptor& d) { d.content_root_hash = "\t"; },
       "validate content descriptor: content_root_hash must not be empty"},
      {[](ContentDescriptor& d) { d.content_commitment_profile = "BLAKE3_ROOT_V1"; },
       "validate content descriptor: unsupported content_commitment_profile"},
      {[](ContentDescriptor& d) { d.chunk_size = 0; },
       "validate content descriptor: chunk_size must be greater than zero"},
      {[](ContentDescriptor& d) { d.media_type = "\u3000"; },
       "validate content descriptor: media_type must not be empty"},
      {[](ContentDescriptor& d) {
         // The bindings are one check that gathers all its messages, joined by a semicolon, so
         // both entries are named.
         d.c2pa_hard_bindings = {{"md5", "x"}, {"sha256", "abc"}};
       },
       "validate content descriptor: c2pa_hard_bindings[0].alg must be one of: sha256, sha384, sha512; "
       "c2pa_hard_bindings[1].hash must be hex with length 64"},
      {[](ContentDescriptor& d) {
         // A blank hash counts as unset, which leaves the reference without its partner.
         d.c2pa_manifest_ref = "m";
         d.c2pa_manifest_hash = " ";
       },
       "validate content descriptor: c2pa_manifest_ref and c2pa_manifest_hash must be set together"},
      {[](ContentDescriptor& d) { d.c2pa_manifest_hash = "h"; },
       "validate content descriptor: c2pa_manifest_ref and c2pa_manifest_hash must be set together"},
      {[](ContentDescriptor& d) {
         // Both values are blank and so both count as unset, which is a valid pair.
         d.c2pa_manifest_ref = " ";
         d.c2pa_manifest_hash = "";
       },
       nullptr},
      {[](ContentDescriptor& d) {
         // The descriptor is still accepted: this validation does not test the root hash for hex,
         // compare leaf_count with byte_length, or require created_at.
         d.content_root_hash = "not-hex";
         d.leaf_count = 99;
         d.created_at = "";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // Parsed again for each case so that an earlier edit cannot leak into the next one.
    ContentDescriptor d = parse(kAbcDescriptor);
    c.edit(d);
    auto r = validate_content_descriptor(d);
    if (!c.display) {
      // GoogleTest evaluates the streamed text only when the expectation fails, and r does hold an
      // error then.
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.display;
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

// Provides a directory with a three-byte file and a symlink to it, and removes both after each
// test.
class DescriptorFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrum-content-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // test reads it.
    std::ofstream(dir_ / "abc.txt") << "abc";
    // The link points to a file that is accepted, so a refusal can only be about the link itself.
    std::filesystem::create_symlink(dir_ / "abc.txt", dir_ / "link.txt");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Takes the same two steps as a real caller, admission and then hashing; an error from either
  // comes back in the one Result.
  Result<ContentDescriptor> describe(const std::filesystem::path& p, uint64_t chunk = 1024) {
    auto file = admit_file(p.string(), "build content descriptor");
    if (!file) return fail(std::move(file.error()));
    return hash_file_content_descriptor(*file, chunk, "id", "m", "t");
  }
  std::filesystem::path dir_;
};

TEST_F(DescriptorFileTest, RefusesWhatChangedAfterAdmission) {
  auto d = describe(dir_ / "abc.txt");
  ASSERT_TRUE(d.has_value());
  // The same root hash as in kAbcDescriptor, this time computed from the file's bytes.
  EXPECT_EQ(d->content_root_hash, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // The text begins with "validate input path" and not with the context given to describe, which
  // shows that admission refused the link before anything was hashed.
  EXPECT_EQ(describe(dir_ / "link.txt").error().display(), "validate input path: symlink paths are not allowed");
  EXPECT_EQ(describe(dir_ / "abc.txt", 0).error().display(),
            "build content descriptor: chunk_size must be greater than zero");
}

TEST_F(DescriptorFileTest, AFileWhoseLengthDisagreesWithItsBytesIsRefused) {
  // Files under /proc report a length of 0 but have content: the reads and the length
  // disagree, as they do for a file truncated or extended while it is read.
  auto d = describe("/proc/self/status");
  ASSERT_FALSE(d.has_value());
  // The exact text matters: without a Linux /proc the file could not be read at all, and the error
  // would be a different one.
  EXPECT_EQ(d.error().display(), "build content descriptor: file changed size while it was read");
}

}  // namespace
}  // namespace kestrum::content
