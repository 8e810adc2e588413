/*
 * Compares what was found of a file's manifest with what its listing entry commits to, and words
 * the first mismatch as a FileCheck. The checks in judge_credentials run from the commitment being
 * present to the validation state, so the reason given is the earliest that applies.
 */
#include "release/credentials_check.hpp"

#include <algorithm>

#include "codec/debug_text.hpp"

namespace kestrum::release {

namespace {

FileCheck finding(const ListingEntry& entry, std::string detail) {
  return {codec::display_name(entry.source_uri), "credentials", std::move(detail)};
}

std::string joined(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& code : codes) {
    if (!out.empty()) out += ", ";
    out += codec::display_name(code);
  }
  return out;
}

}  // namespace

std::optional<FileCheck> judge_credentials(const ListingEntry& entry, const CredentialsFound* found) {
  // Both values must be present; the checks below dereference them freely.
  if (!entry.c2pa_manifest_ref || !entry.c2pa_manifest_hash)
    return finding(entry, "the release gives this file no Content Credentials");
  const std::string& ref = *entry.c2pa_manifest_ref;
  if (!found) return finding(entry, "its C2PA manifest " + ref + " was not validated");
  if (found->failure) return finding(entry, "its C2PA manifest " + ref + ": " + codec::display_name(*found->failure));
  // An absent hash fails like a different one, and is reported as "unknown".
  if (!found->manifest_hash || *found->manifest_hash != *entry.c2pa_manifest_hash)
    return finding(entry, "its C2PA manifest " + ref + " is not the one the release commits to (BLAKE3 " +
                              codec::display_name(found->manifest_hash.value_or("unknown")) + ", released " +
                              *entry.c2pa_manifest_hash + ")");
  // An absent state fails too, worded as "unvalidated". Codes A and B would end the detail with "
  // (A, B)".
  if (!found->state || *found->state != kTrustedState) {
    std::string detail = "the C2PA SDK found its manifest " +
                         (found->state ? codec::display_name(*found->state) : std::string("unvalidated")) +
                         ", not Trusted";
    if (!found->codes.empty()) detail += " (" + joined(found->codes) + ")";
    return finding(entry, std::move(detail));
  }
  return std::nullopt;
}

// Looks at the reference alone: an entry with a reference but no hash counts here, and
// judge_credentials still reports it.
bool any_credentials(const std::vector<ListingEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const ListingEntry& e) { return e.c2pa_manifest_ref.has_value(); });
}

}  // namespace kestrum::release
