/*
 * Decides which files or objects of a previous release need no new hashing. `sign_release_state`
 * binds the metadata of a walk to its listing and signs it; at the next release `ReuseBase::make`
 * verifies that record and the listing, then joins them by path into an index. `reusable` and
 * `reusable_object` look up one path there and return null on any difference, so a doubtful file
 * is simply hashed again.
 */
#include "release/reuse.hpp"

#include <unordered_map>

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "dataset/workflows.hpp"
#include "delivery/delivery_proofs.hpp"
#include "release/file_package.hpp"
#include "release/listing.hpp"

namespace kestrum::release {

namespace {

constexpr std::string_view kVerifyContext = "verify previous release";

// Widened before multiplying so that the product is computed in 64 bits: 3 s and 5 ns give
// 3'000'000'005.
int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string listing_root_of(std::string_view listing_text) {
  return codec::hex_encode(crypto::blake3(as_bytes(listing_text)));
}

}  // namespace

// The initializer is positional and must follow the field order of `FileState`. The three empty
// values at the end are SHA-256, ETag and version id, which a stat cannot supply.
FileState FileState::of(std::string path, const struct stat& st) {
  return {std::move(path),
          static_cast<uint64_t>(st.st_size),
          nanoseconds(st.st_mtim),
          nanoseconds(st.st_ctim),
          static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_dev),
          std::nullopt,
          std::nullopt,
          std::nullopt};
}

Result<ReleaseState> sign_release_state(std::string_view listing_text, int64_t walked_at_ns,
                                        std::vector<FileState> files, std::string_view signing_key_hex,
                                        std::string_view signed_at) {
  auto key_id = envelope::key_id_from_signing_key_hex(signing_key_hex);
  if (!key_id) return fail(std::move(key_id.error()));
  // The payload is built while an attestation with the key id and time, but no signature, holds
  // the place of the real one. `make` later rebuilds the payload from the finished record, so both
  // must yield the same bytes or no state would ever verify.
  ReleaseState state{std::string(kStateType), listing_root_of(listing_text), walked_at_ns, std::move(files),
                     {envelope::Attestation{*key_id, *key_id, "", std::string(signed_at)}}};
  const std::string payload = envelope::canonical_attestation_payload(state);
  auto attestation = envelope::make_attestation(*key_id, signing_key_hex, signed_at, as_bytes(payload));
  if (!attestation) return fail(std::move(attestation.error()));
  state.attestations = {std::move(*attestation)};
  return state;
}

// Kept out of the header, which is why the destructor and move constructor are defined here, where
// the type is complete. A moved-from `ReuseBase` has no index and must not be queried.
struct ReuseBase::Index {
  int64_t walked_at_ns = 0;
  std::unordered_map<std::string, PreviousFile> by_path;
};

ReuseBase::ReuseBase(std::unique_ptr<Index> index) : index_(std::move(index)) {}
ReuseBase::ReuseBase(ReuseBase&&) noexcept = default;
ReuseBase::~ReuseBase() = default;

Result<ReuseBase> ReuseBase::make(const dataset::DatasetProvenanceBundle& bundle, std::string_view listing_text,
                                  const ReleaseState& state) {
  // Collects the failed checks so that one error names them together; only a missing package or
  // log root returns at once, since verification cannot run without them.
  std::vector<std::string> reasons;
  // The listing, as its own checkpoint commits to it, with every signature of the release.
  auto delivery = listing_delivery_package(bundle, listing_text, kVerifyContext);
  if (!delivery) return fail(KestrumError::validation(kVerifyContext, delivery.error().messages().front()));
  auto root = codec::parse_hash32_hex(bundle.publish_envelope.checkpoint_log_root_hash);
  if (!root) return fail(KestrumError::validation(kVerifyContext, "its log root is not 64 hex digits"));
  auto checked = delivery::verify_delivery_proof_package_with_report(*delivery, as_bytes(listing_text), *root);
  using verification::VerificationState;
  // Each of these six areas must have passed: one that was not evaluated refuses reuse just as a
  // failed one does.
  const auto& r = checked.report;
  for (auto [state_of, name] : {std::pair{r.package_state, "package"}, {r.signature_state, "signatures"},
                                {r.binding_state, "binding"}, {r.lineage_state, "lineage"},
                                {r.content_state, "listing"}, {r.checkpoint_state, "checkpoint"}})
    if (state_of != VerificationState::Passed) reasons.push_back(std::string("its ") + name + " did not verify");
  // The state: this listing's, signed by the release's key.
  const std::string& key_id = bundle.publish_envelope.key_id;
  if (state.state_type != kStateType) reasons.push_back("its file state is not a " + std::string(kStateType) + " record");
  if (state.listing_root != listing_root_of(listing_text)) reasons.push_back("its file state is of another listing");
  const std::string payload = envelope::canonical_attestation_payload(state);
  // The count is tested first, so that indexing the first attestation is valid; a second signature
  // is refused as well.
  if (state.attestations.size() != 1 || state.attestations[0].key_id != key_id ||
      !envelope::verify_attestation(state.attestations[0], as_bytes(payload)))
    reasons.push_back("its file state is not signed by the release's key");
  for (const auto& f : state.files)
    if (f.sha256 && !codec::parse_hash32_hex(*f.sha256)) {
      // Checked here because a reused digest is copied onward without reading the file again. One
      // bad digest is enough to refuse the whole state, hence the break.
      reasons.push_back("its file state holds a SHA-256 that is not 64 hex digits");
      break;
    }
  if (!reasons.empty()) {
    // The verifier's own reasons are added only once something has failed, after the short
    // summaries.
    reasons.insert(reasons.end(), r.reasons.begin(), r.reasons.end());
    return fail(KestrumError::validation_list(kVerifyContext, std::move(reasons)));
  }
  auto listing = read_listing(listing_text, kVerifyContext);
  if (!listing) return fail(std::move(listing.error()));
  auto index = std::make_unique<Index>();
  index->walked_at_ns = state.walked_at_ns;
  // Points into `state.files`, which outlives this call; the index below gets its own copies.
  std::unordered_map<std::string, const FileState*> states;
  for (const auto& f : state.files) states.emplace(f.path, &f);
  index->by_path.reserve(listing->source_files.size());
  for (auto& entry : listing->source_files) {
    auto it = states.find(entry.source_uri);
    // A listed file without a recorded state is left out and will be hashed again. A state without
    // a listed file is ignored too.
    if (it == states.end()) continue;
    // Copied first, because the entry that owns the path is moved in the next statement.
    std::string path = entry.source_uri;
    index->by_path.emplace(std::move(path), PreviousFile{*it->second, std::move(entry)});
  }
  return ReuseBase(std::move(index));
}

// The pointer returned leads into the index and stays valid while this object, or the one it is
// moved to, lives.
const ReuseBase::PreviousFile* ReuseBase::reusable(std::string_view path, const struct stat& st,
                                                   bool need_sha256) const {
  auto it = index_->by_path.find(std::string(path));
  if (it == index_->by_path.end()) return nullptr;
  const auto& [was, entry] = it->second;
  if (need_sha256 && !was.sha256) return nullptr;
  if (was.etag) return nullptr;  // an object's state says nothing of a file
  const FileState now = FileState::of(std::string(path), st);
  // With a walk started at 10 s and a window of 2 s, `settled` is 8 s: a file changed at exactly 8
  // s is hashed again, one changed a nanosecond earlier may be reused.
  const int64_t settled = index_->walked_at_ns - kRacyWindowNs;
  // The listed length is compared as well as the recorded state, since the content root taken over
  // belongs to the listing's entry.
  if (now.size != was.size || now.mtime_ns != was.mtime_ns || now.ctime_ns != was.ctime_ns ||
      now.inode != was.inode || now.device != was.device || entry.byte_length != now.size)
    return nullptr;
  if (now.mtime_ns >= settled || now.ctime_ns >= settled) return nullptr;  // racily clean
  return &it->second;
}

const ReuseBase::PreviousFile* ReuseBase::reusable_object(const FileState& now, bool need_sha256) const {
  auto it = index_->by_path.find(now.path);
  if (it == index_->by_path.end()) return nullptr;
  const auto& [was, entry] = it->second;
  if (need_sha256 && !was.sha256) return nullptr;
  // A previous record of a plain file has no ETag and so fails the comparison with a non-empty
  // one. Version ids match when both are absent, as in a bucket that keeps no versions.
  if (!now.etag || now.etag->empty() || was.etag != now.etag || was.version_id != now.version_id) return nullptr;
  if (now.size != was.size || now.mtime_ns != was.mtime_ns || entry.byte_length != now.size) return nullptr;
  // Only the modification time is tested against the window, since an object's change time is
  // recorded as zero.
  if (now.mtime_ns >= index_->walked_at_ns - kRacyWindowNs) return nullptr;
  return &it->second;
}

}  // namespace kestrum::release
