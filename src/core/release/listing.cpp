#include "release/listing.hpp"

#include <unordered_set>

#include "codec/debug_text.hpp"
#include "codec/utf8.hpp"
#include "json/peek.hpp"

namespace kestrum::release {

namespace {

constexpr std::string_view kWriteContext = "build file listing";

Result<void> check_entries(const FileListing& listing, std::string_view context) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(listing.source_files.size());
  for (size_t i = 0; i < listing.source_files.size(); ++i) {
    const std::string& path = listing.source_files[i].source_uri;
    // Named only when refused: a listing of a million paths builds no million names.
    auto where = [&] {
      std::string name = "source_files[" + std::to_string(i) + "].source_uri";
      return codec::is_valid_utf8(path) ? name + " " + codec::debug_quoted_str(path) : name;
    };
    if (auto problem = listing_path_problem(path))
      return fail(KestrumError::validation(context, where() + " " + *problem));
    if (!seen.insert(path).second) return fail(KestrumError::validation(context, where() + " is listed twice"));
  }
  return {};
}

}  // namespace

std::optional<std::string> listing_path_problem(std::string_view path) {
  if (path.empty()) return "is empty";
  if (!codec::is_valid_utf8(path)) return "is not valid UTF-8";
  if (path.front() == '/') return "is absolute";
  if (codec::has_control_or(path, '|')) {
    for (size_t i = 0; i < path.size();) {
      const uint32_t c = codec::next_code_point(path, i);
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return "contains a control character";
      if (c == '|') return "contains '|', which a source manifest cannot hold";
    }
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (name.empty()) return "has an empty name";
    if (name == "." || name == "..") return "has a '" + std::string(name) + "' name";
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

Result<std::string> write_listing(const FileListing& listing) {
  if (auto ok = check_entries(listing, kWriteContext); !ok) return fail(std::move(ok.error()));
  const std::string canonical = json::to_json(listing);
  // The canonical text with spaces before each entry that would otherwise cross a
  // 1 KiB boundary (where it fits in one), so that a Bao proof of one entry never needs
  // two partial chunks. The entries are found in the canonical text itself (the
  // elements of the one array in it), never written a second time.
  constexpr std::string_view kArray = "\"source_files\":[";
  const size_t array = canonical.find(kArray, canonical.find("\"dataset_version\":"));
  std::string text;
  text.reserve(canonical.size() + canonical.size() / 8 + 1);
  size_t copied = array + kArray.size();
  text.append(canonical, 0, copied);
  while (copied < canonical.size() && canonical[copied] == '{') {
    const size_t end = std::min(json::container_end(canonical, copied), canonical.size());
    const uint64_t start = text.size(), length = end - copied;
    if (length <= kListingChunk && start / kListingChunk != (start + length - 1) / kListingChunk)
      text.append(kListingChunk - start % kListingChunk, ' ');
    text.append(canonical, copied, length);
    copied = end;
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

const dataset::SourceFileEntry* find_entry(const FileListing& listing, std::string_view source_uri) {
  for (const auto& entry : listing.source_files)
    if (entry.source_uri == source_uri) return &entry;
  return nullptr;
}

}  // namespace kestrum::release
