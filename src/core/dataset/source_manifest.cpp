/*
 * Turns a list of source files into one root hash and checks a stored manifest against it. Each
 * entry becomes a line of text, the lines are put in a fixed order, and BLAKE3 over the joined
 * text is the root, so the order in which the caller lists the entries does not change it. The
 * hashing itself checks nothing; the field checks belong before it, since they keep out the
 * characters that would let two different lists give the same text.
 */
#include "dataset/source_manifest.hpp"

#include <algorithm>

#include "codec/hex.hpp"
#include "codec/utf8.hpp"
#include "crypto/blake3.hpp"

namespace kestrum::dataset {

namespace {

constexpr std::string_view kContext = "validate source manifest";

// Compares all four fields, so entries that tie give the same line and their order cannot change
// the root. Lengths compare as numbers: 9 sorts before 10, though as text it would not.
bool entry_less(const SourceFileEntry& a, const SourceFileEntry& b) {
  if (a.source_uri != b.source_uri) return a.source_uri < b.source_uri;
  if (a.content_hash != b.content_hash) return a.content_hash < b.content_hash;
  if (a.byte_length != b.byte_length) return a.byte_length < b.byte_length;
  return a.observed_mtime < b.observed_mtime;  // absent sorts first
}

std::string entry_prefix(size_t index) {
  return "source_files[" + std::to_string(index) + "]";
}

}  // namespace

Hash32 compute_source_root_hash(const std::vector<SourceFileEntry>& source_files) {
  // Sorting pointers leaves the caller's list in its own order and copies no entry.
  std::vector<const SourceFileEntry*> sorted;
  sorted.reserve(source_files.size());
  for (const auto& e : source_files) sorted.push_back(&e);
  const auto less = [](auto* a, auto* b) { return entry_less(*a, *b); };
  // Entries usually come in their order already (a listing's are): one pass tells.
  if (!std::is_sorted(sorted.begin(), sorted.end(), less)) std::stable_sort(sorted.begin(), sorted.end(), less);
  std::string text;
  text.reserve(source_files.size() * 128);
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) text += '\n';
    append_source_line(text, *sorted[i]);
  }
  return crypto::blake3(as_bytes(text));
}

Result<void> validate_source_manifest_field(size_t index, std::string_view field, std::string_view value) {
  if (codec::has_control_or(value, '|'))
    return fail(KestrumError::validation(kContext, entry_prefix(index) + "." + std::string(field) +
                                                       " contains unsupported delimiter or control character"));
  return {};
}

Result<void> validate_source_file(size_t i, const SourceFileEntry& e) {
  if (auto ok = validate_source_manifest_field(i, "source_uri", e.source_uri); !ok) return ok;
  if (auto ok = validate_source_manifest_field(i, "content_hash", e.content_hash); !ok) return ok;
  // Absent passes but empty is refused, because both would give the same line, such as "a|h|5|".
  if (e.observed_mtime) {
    if (e.observed_mtime->empty())
      return fail(KestrumError::validation(kContext, entry_prefix(i) + ".observed_mtime must not be empty"));
    if (auto ok = validate_source_manifest_field(i, "observed_mtime", *e.observed_mtime); !ok) return ok;
  }
  return {};
}

Result<void> validate_source_files_for_canonicalization(const std::vector<SourceFileEntry>& source_files) {
  for (size_t i = 0; i < source_files.size(); ++i)
    if (auto ok = validate_source_file(i, source_files[i]); !ok) return ok;
  return {};
}

void append_source_line(std::string& out, const SourceFileEntry& e) {
  out += e.source_uri;
  out += '|';
  out += e.content_hash;
  out += '|';
  out += std::to_string(e.byte_length);
  out += '|';
  if (e.observed_mtime) out += *e.observed_mtime;
}

Result<void> validate_source_manifest(const SourceManifest& m) {
  if (m.source_file_count != m.source_files.size())
    return fail(KestrumError::validation(kContext, "source_file_count does not match source_files length"));
  // Comes before the hash so that a bad field is reported by its position and name, not as a root
  // mismatch.
  if (auto ok = validate_source_files_for_canonicalization(m.source_files); !ok) return ok;
  if (codec::hex_encode(compute_source_root_hash(m.source_files)) != m.source_root_hash)
    return fail(KestrumError::validation(kContext, "source_root_hash does not match canonical source_files"));
  return {};
}

}  // namespace kestrum::dataset
