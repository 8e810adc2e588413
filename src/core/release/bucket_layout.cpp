/*
 * Fills a BucketLayout from JSON, then checks its rules from the whole document down to each
 * version entry. The first rule broken ends the read, so a caller gets a document that keeps them
 * all or one error.
 */
#include "release/bucket_layout.hpp"

#include <unordered_set>

#include "codec/debug_text.hpp"
#include "release/listing.hpp"

namespace kestrum::release {

Result<BucketLayout> read_bucket_layout(std::string_view text) {
  constexpr std::string_view kContext = "read bucket layout";
  auto layout = json::from_json<BucketLayout>(kContext, text);
  if (!layout) return fail(std::move(layout.error()));
  if (layout->layout_type != kBucketLayoutType)
    return fail(KestrumError::validation(kContext, "layout_type must be " + std::string(kBucketLayoutType)));
  if (layout->layout != kObjectsLayout && layout->layout != kPathsLayout)
    return fail(KestrumError::validation(kContext, "unknown layout " + codec::debug_quoted_str(layout->layout)));
  if (layout->layout == kObjectsLayout && !layout->version_ids.empty())
    return fail(KestrumError::validation(kContext, "the objects layout names its objects by content, not by version"));
  // The views point into the path strings of layout->version_ids, so that vector must stay
  // unchanged while the set is in use.
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < layout->version_ids.size(); ++i) {
    const auto& v = layout->version_ids[i];
    // Counted from zero: the third entry is reported as version_ids[2].path.
    const std::string where = "version_ids[" + std::to_string(i) + "].path";
    if (auto problem = listing_path_problem(v.path)) return fail(KestrumError::validation(kContext, where + " " + *problem));
    if (!seen.insert(v.path).second) return fail(KestrumError::validation(kContext, where + " is listed twice"));
    if (v.version_id.empty()) return fail(KestrumError::validation(kContext, where + ": empty version id"));
  }
  return layout;
}

}  // namespace kestrum::release
