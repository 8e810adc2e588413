// Content Credentials of a release's files: each file's sidecar C2PA manifest, as the C2PA
// SDK validated it beside the core (what it found is handed in), judged against the
// manifest the listing commits to. A file's credentials pass only when its entry names a
// manifest, the sidecar found is that manifest (its BLAKE3 hash is the committed one),
// and the SDK found it Trusted under the anchor the customer gave: a manifest that is
// merely Valid was signed by someone nothing vouches for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"
#include "release/folder_check.hpp"
#include "release/listing.hpp"

namespace kestrum::release {

// The one validation state that passes.
inline constexpr std::string_view kTrustedState = "Trusted";

// What was found of one file's sidecar manifest.
struct CredentialsFound {
  std::string source_uri;
  std::optional<std::string> manifest_hash;  // BLAKE3 of the sidecar's bytes, hex
  std::optional<std::string> failure;        // why no sidecar was read ("missing", the system's words)
  std::optional<std::string> state;          // the SDK's validation state ("Trusted", "Valid", "Invalid")
  std::vector<std::string> codes;            // the SDK's failure status codes, in its order

  static constexpr std::string_view json_name = "CredentialsFound";
  static constexpr bool json_refuses_unknown_keys = true;
  static constexpr auto json_fields() {
    using C = CredentialsFound;
    using json::field;
    return std::tuple{field("source_uri", &C::source_uri), field("manifest_hash", &C::manifest_hash),
                      field("failure", &C::failure), field("state", &C::state),
                      json::field_default_empty("codes", &C::codes)};
  }
};

// The finding ("credentials", naming the file) of one file's credentials, or nothing when
// they pass. `found` is null when nothing was found for the file.
std::optional<FileCheck> judge_credentials(const ListingEntry& entry, const CredentialsFound* found);

// Whether any of `entries` names a manifest: asking for the credentials of files that have
// none would check nothing.
bool any_credentials(const std::vector<ListingEntry>& entries);

// The refusal when none does.
inline constexpr std::string_view kNoCredentials =
    "the release gives its files no Content Credentials (no C2PA manifests): there is nothing to validate";

// The note of a credentials area whose files were not compared (none matched its entry).
inline constexpr std::string_view kCredentialsNotJudgedNote =
    "not checked: no file matched its entry, so no manifest was judged";

}  // namespace kestrum::release
