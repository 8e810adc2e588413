// Listing entries that name their file's sidecar C2PA manifest, and the judgment of what
// the C2PA SDK found of a manifest against the one the entry commits to.
#include <gtest/gtest.h>

#include "release/credentials_check.hpp"
#include "release/listing.hpp"

namespace kestrum::release {
namespace {

const std::string kHash(64, 'a');

ListingEntry entry(std::string path, std::optional<std::string> ref, std::optional<std::string> hash) {
  ListingEntry e;
  e.source_uri = std::move(path);
  e.content_hash = std::string(64, '0');
  e.byte_length = 3;
  e.c2pa_manifest_ref = std::move(ref);
  e.c2pa_manifest_hash = std::move(hash);
  return e;
}

TEST(ListingManifests, EntriesWithoutManifestsKeepTheirBytesAndEntriesWithThemRoundTrip) {
  FileListing plain{"d", "1", {entry("a.csv", std::nullopt, std::nullopt)}};
  auto text = write_listing(plain);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(text->find("c2pa_manifest"), std::string::npos);
  EXPECT_EQ(*text,
            "{\"dataset_id\":\"d\",\"dataset_version\":\"1\",\"source_files\":[{\"source_uri\":\"a.csv\",\"content_hash\":"
            "\"" + std::string(64, '0') + "\",\"byte_length\":3,\"observed_mtime\":null}]}\n");

  FileListing given{"d", "1", {entry("sub/a.csv", "c2pa/sub/a.csv.c2pa", kHash)}};
  auto written = write_listing(given);
  ASSERT_TRUE(written) << written.error().display();
  auto read = read_listing(*written, "read");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->source_files[0].c2pa_manifest_ref, "c2pa/sub/a.csv.c2pa");
  EXPECT_EQ(read->source_files[0].c2pa_manifest_hash, kHash);
}

TEST(ListingManifests, AListingNamesOnlyTheSidecarBesideItsDocumentsWithAHash) {
  struct Case {
    const char* name;
    ListingEntry e;
    const char* message;
  };
  const Case cases[] = {
      {"a ref alone", entry("a.csv", "c2pa/a.csv.c2pa", std::nullopt), "must be set together"},
      {"a hash alone", entry("a.csv", std::nullopt, kHash), "must be set together"},
      {"another file's sidecar", entry("a.csv", "c2pa/b.csv.c2pa", kHash), "must be \"c2pa/a.csv.c2pa\""},
      {"a path outside", entry("a.csv", "../../etc/passwd", kHash), "must be \"c2pa/a.csv.c2pa\""},
      {"an absolute path", entry("a.csv", "/c2pa/a.csv.c2pa", kHash), "must be \"c2pa/a.csv.c2pa\""},
      {"upper-case hex", entry("a.csv", "c2pa/a.csv.c2pa", std::string(64, 'A')), "64 lower-case hex digits"},
      {"a short hash", entry("a.csv", "c2pa/a.csv.c2pa", std::string(63, 'a')), "64 lower-case hex digits"},
  };
  for (const auto& c : cases) {
    auto written = write_listing({"d", "1", {c.e}});
    ASSERT_FALSE(written) << c.name;
    EXPECT_NE(written.error().display().find(c.message), std::string::npos) << c.name << ": "
                                                                             << written.error().display();
    EXPECT_NE(written.error().display().find("source_files[0]"), std::string::npos) << c.name;
  }
  // The reader refuses what the writer refuses.
  const std::string forged = "{\"dataset_id\":\"d\",\"dataset_version\":\"1\",\"source_files\":[{\"source_uri\":"
                             "\"a.csv\",\"content_hash\":\"" + std::string(64, '0') +
                             "\",\"byte_length\":3,\"observed_mtime\":null,\"c2pa_manifest_ref\":\"x.c2pa\","
                             "\"c2pa_manifest_hash\":\"" + kHash + "\"}]}";
  auto read = read_listing(forged, "read");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().display().find("c2pa_manifest_ref must be"), std::string::npos);
}

TEST(CredentialsJudgment, OnlyTheCommittedManifestFoundTrustedPasses) {
  const ListingEntry given = entry("media/a.png", "c2pa/media/a.png.c2pa", kHash);
  auto found = [](std::optional<std::string> hash, std::optional<std::string> state,
                  std::vector<std::string> codes = {}, std::optional<std::string> failure = std::nullopt) {
    return CredentialsFound{"media/a.png", std::move(hash), std::move(failure), std::move(state), std::move(codes)};
  };
  struct Case {
    const char* name;
    ListingEntry e;
    std::optional<CredentialsFound> f;
    const char* detail;  // nullptr: passes
  };
  const Case cases[] = {
      {"trusted, committed", given, found(kHash, "Trusted"), nullptr},
      {"valid only", given, found(kHash, "Valid", {"signingCredential.untrusted"}),
       "found its manifest Valid, not Trusted (signingCredential.untrusted)"},
      {"invalid", given, found(kHash, "Invalid", {"assertion.dataHash.mismatch"}),
       "Invalid, not Trusted (assertion.dataHash.mismatch)"},
      {"no state", given, found(kHash, std::nullopt), "unvalidated, not Trusted"},
      {"trusted but not committed", given, found(std::string(64, 'b'), "Trusted"),
       "is not the one the release commits to"},
      {"no hash", given, found(std::nullopt, "Trusted"), "is not the one the release commits to"},
      {"unreadable", given, found(std::nullopt, std::nullopt, {}, "missing"), "c2pa/media/a.png.c2pa: missing"},
      {"nothing found", given, std::nullopt, "was not validated"},
      {"no manifest in the release", entry("media/a.png", std::nullopt, std::nullopt), found(kHash, "Trusted"),
       "the release gives this file no Content Credentials"},
  };
  for (const auto& c : cases) {
    auto judged = judge_credentials(c.e, c.f ? &*c.f : nullptr);
    if (!c.detail) {
      EXPECT_FALSE(judged) << c.name;
      continue;
    }
    ASSERT_TRUE(judged) << c.name;
    EXPECT_EQ(judged->state, "credentials") << c.name;
    EXPECT_EQ(judged->path, "media/a.png") << c.name;
    EXPECT_NE(judged->detail.find(c.detail), std::string::npos) << c.name << ": " << judged->detail;
  }
  EXPECT_FALSE(any_credentials({entry("a", std::nullopt, std::nullopt)}));
  EXPECT_TRUE(any_credentials({entry("a", std::nullopt, std::nullopt), given}));
}

}  // namespace
}  // namespace kestrum::release
