/*
 * Checks the entries of a release's file listing, writes and reads the listing as JSON, and turns
 * its dataset and version into a ref and back. write_listing checks before it serializes and
 * read_listing after it parses; both go through check_entries and check_listing_entry, so the same
 * rules hold in both directions. A ref is percent-encoded on the way out and accepted on the way
 * in only if encoding it again gives the same text. The describe_listing overloads meet in the one
 * that takes digests. Nothing is kept between calls.
 */
#include "release/listing.hpp"

#include <algorithm>
#include <unordered_set>

#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "codec/utf8.hpp"
#include "crypto/blake3.hpp"
#include "crypto/sha256.hpp"
#include "json/peek.hpp"

namespace kestrum::release {

namespace {


// Stops at the first entry refused, in listing order. The set holds views into the listing's own
// strings, so no path is copied, and the listing must stay unchanged while it is in use.
Result<void> check_entries(const FileListing& listing, std::string_view context) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(listing.source_files.size());
  for (size_t i = 0; i < listing.source_files.size(); ++i) {
    const auto& entry = listing.source_files[i];
    const bool first = seen.insert(entry.source_uri).second;
    if (auto ok = check_listing_entry(i, entry, first ? EntryOrder::Fits : EntryOrder::Repeated, context); !ok)
      return ok;
  }
  return {};
}

}  // namespace

Result<void> check_listing_entry(size_t i, const ListingEntry& entry, EntryOrder order, std::string_view context) {
  const std::string& path = entry.source_uri;
  // Named only when refused: a listing of a million paths builds no million names.
  auto where = [&] {
    std::string name = "source_files[" + std::to_string(i) + "].source_uri";
    // A path that is not valid UTF-8 is left out of the message, which then names the entry by its
    // index alone.
    return codec::is_valid_utf8(path) ? name + " " + codec::debug_quoted_str(path) : name;
  };
  if (auto problem = listing_path_problem(path)) return fail(KestrumError::validation(context, where() + " " + *problem));
  if (order == EntryOrder::Repeated) return fail(KestrumError::validation(context, where() + " is listed twice"));
  if (order == EntryOrder::Early)
    return fail(KestrumError::validation(context, where() + " comes before the path listed before it"));
  // Comes after the path check because the expected manifest reference is built from the path.
  if (auto problem = manifest_fields_problem(entry))
    return fail(KestrumError::validation(context, where() + ": " + *problem));
  return {};
}

// The result is a phrase that check_listing_entry puts after the entry's name. UTF-8 validity is
// settled before the loop below decodes code points.
std::optional<std::string> listing_path_problem(std::string_view path) {
  if (path.empty()) return "is empty";
  if (!codec::is_valid_utf8(path)) return "is not valid UTF-8";
  if (path.front() == '/') return "is absolute";
  if (codec::has_control_or(path, '|')) {
    for (size_t i = 0; i < path.size();) {
      const uint32_t c = codec::next_code_point(path, i);
      // Tested on code points, not bytes: U+0085 is stored as C2 85, and the byte 85 also occurs
      // inside ordinary characters.
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return "contains a control character";
      if (c == '|') return "contains '|', which a source manifest cannot hold";
    }
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // A trailing slash leaves one last empty name: for "a/", start becomes 2, the path's length,
    // where substr is still allowed and gives "", so the path is refused. "a//b" fails the same
    // way at its second name.
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (name.empty()) return "has an empty name";
    if (name == "." || name == "..") return "has a '" + std::string(name) + "' name";
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

// Joins the text without checking it, so the path must have passed listing_path_problem first.
std::string sidecar_ref(std::string_view path) {
  std::string ref(kSidecarFolder);
  ref += path;
  ref += kSidecarSuffix;
  return ref;
}

std::optional<std::string> manifest_fields_problem(const ListingEntry& entry) {
  if (!entry.c2pa_manifest_ref && !entry.c2pa_manifest_hash) return std::nullopt;
  if (!entry.c2pa_manifest_ref || !entry.c2pa_manifest_hash)
    return "c2pa_manifest_ref and c2pa_manifest_hash must be set together";
  if (*entry.c2pa_manifest_ref != sidecar_ref(entry.source_uri))
    return "c2pa_manifest_ref must be " + codec::debug_quoted_str(sidecar_ref(entry.source_uri));
  if (!codec::is_lower_hex(*entry.c2pa_manifest_hash, 64)) return "c2pa_manifest_hash must be 64 lower-case hex digits";
  return std::nullopt;
}

Result<std::string> write_listing(const FileListing& listing) {
  if (auto ok = check_entries(listing, kListingWriteContext); !ok) return fail(std::move(ok.error()));
  const std::string canonical = json::to_json(listing);
  // The canonical text with spaces before each entry that would otherwise cross a
  // 1 KiB boundary (where it fits in one), so that a Bao proof of one entry never needs
  // two partial chunks. The entries are found in the canonical text itself (the
  // elements of the one array in it), never written a second time.
  constexpr std::string_view kArray = "\"source_files\":[";
  // Quotes inside JSON string values are escaped, so a dataset id or version that contains this
  // text cannot be mistaken for the key.
  const size_t array = canonical.find(kArray, canonical.find("\"dataset_version\":"));
  std::string text;
  text.reserve(canonical.size() + canonical.size() / 8 + 1);
  size_t copied = array + kArray.size();
  text.append(canonical, 0, copied);
  // An empty listing has ']' here, so the loop is skipped and the rest is copied as it stands.
  while (copied < canonical.size() && canonical[copied] == '{') {
    const size_t end = std::min(json::container_end(canonical, copied), canonical.size());
    const uint64_t start = text.size(), length = end - copied;
    // Positions are counted in the padded text, since earlier padding shifts later entries. With
    // start 1000 and length 100 the last byte would be 1099, in the next chunk, so 24 spaces move
    // the entry to 1024. With start 924 it ends at 1023 and stays. An entry already at a boundary
    // that fits in a chunk never crosses, so a full chunk of spaces is never added.
    if (length <= kListingChunk && start / kListingChunk != (start + length - 1) / kListingChunk)
      text.append(kListingChunk - start % kListingChunk, ' ');
    text.append(canonical, copied, length);
    copied = end;
    // The comma is copied before the next entry's padding, so the spaces fall between elements,
    // where JSON allows them.
    if (copied < canonical.size() && canonical[copied] == ',') text += canonical[copied++];
  }
  text.append(canonical, copied, canonical.npos);
  text += '\n';
  return text;
}

Result<FileListing> read_listing(std::string_view text, std::string_view context) {
  auto listing = json::from_json<FileListing>(context, text);
  if (!listing) return fail(std::move(listing.error()));
  if (auto ok = check_entries(*listing, context); !ok) return fail(std::move(ok.error()));
  return listing;
}

// Scans from the front. The pointer is into the listing's vector and lasts only as long as that
// vector is neither changed nor destroyed.
const ListingEntry* find_entry(const FileListing& listing, std::string_view source_uri) {
  for (const auto& entry : listing.source_files)
    if (entry.source_uri == source_uri) return &entry;
  return nullptr;
}

namespace {

constexpr std::string_view kListingRefScheme = "kestrum-listing://";
// How a release describes its listing: one descriptor, whoever builds it.
constexpr uint64_t kListingChunkSize = 1 << 20;
constexpr std::string_view kListingMediaType = "application/json";
// A fixed time keeps the descriptor's inputs dependent on the listing's bytes alone, not on when
// it was built.
constexpr std::string_view kListingCreatedAt = "1970-01-01T00:00:00Z";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void percent_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes are taken as unsigned so that the shift below gives an index from 0 to 15 for bytes
  // of 0x80 and above too.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Takes upper-case hex digits only, as percent_encode writes them; a '%' without two such digits
// after it gives nothing.
std::optional<std::string> percent_decode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || nibble(text[i + 1]) < 0 || nibble(text[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(nibble(text[i + 1]) * 16 + nibble(text[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

std::string listing_ref(std::string_view dataset_id, std::string_view dataset_version) {
  std::string ref(kListingRefScheme);
  // A '/' in the id becomes "%2F", so the slash added next is the only one after the scheme: "a/b"
  // and "1" end in "a%2Fb/1".
  percent_encode(ref, dataset_id);
  ref += '/';
  percent_encode(ref, dataset_version);
  return ref;
}

std::optional<ListingLine> line_of_listing_ref(std::string_view ref) {
  if (!ref.starts_with(kListingRefScheme)) return std::nullopt;
  ref.remove_prefix(kListingRefScheme.size());
  // Splits at the first slash. A further one lands in the version, would be written back as "%2F",
  // and so fails the comparison below, as does "%41" for a plain "A".
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto dataset = percent_decode(ref.substr(0, slash));
  auto version = percent_decode(ref.substr(slash + 1));
  // Only the one spelling listing_ref writes names a line.
  if (!dataset || !version || listing_ref(*dataset, *version) != std::string(kListingRefScheme) + std::string(ref))
    return std::nullopt;
  return ListingLine{std::move(*dataset), std::move(*version)};
}

// The first artifact with the listing's name and a ref decides: if that ref does not parse, later
// artifacts are not tried.
std::optional<ListingLine> committed_line(const checkpoint::CheckpointManifest& manifest) {
  for (const auto& artifact : manifest.published_artifacts)
    if (artifact.artifact_id == kListingName && artifact.content_descriptor_ref)
      return line_of_listing_ref(*artifact.content_descriptor_ref);
  return std::nullopt;
}

// The root is taken from the caller as given; only the SHA-256 and the length are computed from
// the text.
Result<content::ContentDescriptor> describe_listing(std::string_view listing_text, const Hash32& root) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(listing_text.data()), listing_text.size());
  return describe_listing(root, crypto::sha256(bytes), bytes.size());
}

ListingDigest digest_listing(std::string_view listing_text) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(listing_text.data()), listing_text.size());
  return ListingDigest{crypto::blake3(bytes), crypto::sha256(bytes), bytes.size()};
}

// Root and SHA-256 have the same type, so the compiler does not catch them being passed in the
// wrong order.
Result<content::ContentDescriptor> describe_listing(const Hash32& root, const Hash32& sha256, uint64_t size) {
  return content::describe_content({root, sha256, size}, kListingChunkSize,
                                   std::string(kListingName), std::string(kListingMediaType),
                                   std::string(kListingCreatedAt));
}

}  // namespace kestrum::release
