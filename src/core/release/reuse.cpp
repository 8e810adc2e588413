/*
 * Signs the record of what a release's files were, and verifies a previous release so that a walk
 * can take content roots from it instead of hashing. make and from_files both put the listing's
 * digests and the state's facts through previous_release_reasons and refuse on a single reason.
 * make then holds the joined entries in a map; from_files starts a reader thread that joins the
 * two files again beside the walk. reusable and reusable_object look a path up in whichever is
 * there, then compare metadata. With streams, lookups must come in path order, and confirm() after
 * the last of them.
 */
#include "release/reuse.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "dataset/workflows.hpp"
#include "delivery/delivery_proofs.hpp"
#include "json/array_stream.hpp"
#include "json/peek.hpp"
#include "release/file_package.hpp"
#include "release/listing.hpp"
#include "release/release_files.hpp"
#include "workers.hpp"

namespace kestrum::release {

namespace {

constexpr std::string_view kVerifyContext = "verify previous release";

// Whole seconds are widened to 64 bits before they are multiplied: 1 s and 5 ns give
// 1,000,000,005.
int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The root as hex text, the form listing_root is stored in; previous_release_reasons compares it
// as text with the same encoding of the listing's digest.
std::string listing_root_of(std::string_view listing_text) {
  return codec::hex_encode(crypto::blake3(as_bytes(listing_text)));
}

}  // namespace

// The values are given by position, so they must follow the order in which FileState declares its
// members. The last three stay absent: stat knows neither a SHA-256 nor an object's ETag and
// version id.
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

// The signature covers the whole record, its own attestation included, with the signature field
// empty. So the record is first built with an unsigned attestation, its payload taken, and the
// signed attestation put in its place.
Result<ReleaseState> sign_release_state(std::string_view listing_text, int64_t walked_at_ns,
                                        std::vector<FileState> files, std::string_view signing_key_hex,
                                        std::string_view signed_at) {
  auto key_id = envelope::key_id_from_signing_key_hex(signing_key_hex);
  if (!key_id) return fail(std::move(key_id.error()));
  // The key id and the time are already in the attestation when the payload is made, so they are
  // signed too. Leaving them out here would make a payload that a verifier, who sees them filled
  // in, could not rebuild.
  ReleaseState state{std::string(kStateType),
                     listing_root_of(listing_text),
                     walked_at_ns,
                     std::move(files),
                     {envelope::Attestation{*key_id, *key_id, "", std::string(signed_at)}}};
  const std::string payload = envelope::canonical_attestation_payload(state);
  auto attestation = envelope::make_attestation(*key_id, signing_key_hex, signed_at, as_bytes(payload));
  if (!attestation) return fail(std::move(attestation.error()));
  // Replaces the unsigned attestation instead of adding to it: both make and from_files take a
  // record as signed only when it holds exactly one.
  state.attestations = {std::move(*attestation)};
  return state;
}

struct ReuseBase::Index {
  int64_t walked_at_ns = 0;
  std::unordered_map<std::string, PreviousFile> by_path;
};

// A previous release read beside the walk. A reader thread joins its listing's and
// state's entries by path (both are in path order) and keeps a few thousand of them
// ready ahead of the walk, which moves forward through them to each path it asks.
struct ReuseBase::Streamed {
  int64_t walked_at_ns = 0;
  // Set by from_files from its verifying pass; confirm() compares them with the digests of the
  // second reading.
  Hash32 listing_digest, state_digest;  // BLAKE3 of the files' bytes as they verified
  // Declared before the streams, so the files are destroyed after them.
  std::optional<FileHandle> listing_file, state_file;
  std::unique_ptr<json::ArrayStream> listing, state;
  // The streams are opened with pointers to these two, so a Streamed has to exist at its final
  // address before its streams are opened.
  crypto::Blake3 listing_read, state_read;  // of the bytes read beside the walk

  // Shared with the reader thread.
  std::mutex mutex;
  // The walk sleeps on `ready` until a chunk is queued or the reader is done; the reader sleeps on
  // `room` until the queue is short enough or it is told to discard or leave.
  std::condition_variable ready, room;
  std::deque<std::vector<PreviousFile>> chunks;
  bool read_all = false;    // the reader is done (every chunk it joined is queued)
  bool discarding = false;  // the walk is done: read to the end and keep nothing
  bool leaving = false;     // the release is abandoned: stop reading
  std::string failure;      // why a stream could not be read to its end: confirm() reports it
  std::thread reader;

  // The walk's side: the chunk it is in.
  std::vector<PreviousFile> current;
  // Where the walk stands in `current`. Equal to its size means that a new chunk is needed, which
  // is also how it starts: 0 of an empty chunk.
  size_t at = 0;
  // Once set, later lookups return null without taking the lock.
  bool exhausted = false;

  // With 8 chunks of 512 queued, 4096 entries wait for the walk; one more chunk may be in the
  // reader's hands and one in the walk's.
  static constexpr size_t kChunk = 512;
  static constexpr size_t kChunksAhead = 8;

  // The reader uses this object's members, so it must be joined before they go. It looks at
  // `leaving` in put() only, so the join lasts until its next chunk or the end of both files.
  ~Streamed() {
    if (!reader.joinable()) return;
    {
      // Set under the lock: otherwise the reader could test its condition, miss the change and the
      // notification, and sleep for good.
      std::lock_guard lock(mutex);
      leaving = true;
    }
    room.notify_all();
    reader.join();
  }

  // The next element of `stream` read as T, or nothing at its end (or on a failure,
  // kept for confirm()).
  template <class T>
  std::optional<T> next(json::ArrayStream& stream, std::string& why) {
    // Both streams share one `why`, so the first failure in either makes every later call return
    // nothing, which ends all the loops in read().
    if (!why.empty()) return std::nullopt;
    auto element = stream.next();
    if (element && *element) {
      auto value = json::parse<T>(**element);
      if (value) return std::move(*value);
      why = value.error();
    } else if (!element) {
      why = element.error().display();
    }
    // Reached at the end of the stream as well as on a failure; only `why` tells the two apart.
    return std::nullopt;
  }

  // Queues a joined chunk, waiting for room; false when the release is abandoned.
  bool put(std::vector<PreviousFile>&& chunk) {
    std::unique_lock lock(mutex);
    // When discarding, a full queue must not hold the reader up: the chunk is dropped but the
    // result is still true, so that reading, and with it the digest, goes on to the end.
    room.wait(lock, [&] { return leaving || discarding || chunks.size() < kChunksAhead; });
    if (leaving) return false;
    if (!discarding) chunks.push_back(std::move(chunk));
    lock.unlock();
    ready.notify_one();
    return true;
  }

  // A merge of two sorted sequences that steps past the smaller path and keeps the paths found in
  // both. With a, b, d in the listing and b, c, d in the state, a and then c are stepped over, and
  // b and d are joined.
  void read() {
    std::string why;
    std::vector<PreviousFile> chunk;
    auto entry = next<dataset::SourceFileEntry>(*listing, why);
    auto file = next<FileState>(*state, why);
    while (entry && file) {
      if (entry->source_uri < file->path) {
        entry = next<dataset::SourceFileEntry>(*listing, why);
      } else if (file->path < entry->source_uri) {
        file = next<FileState>(*state, why);
      } else {
        chunk.push_back(PreviousFile{std::move(*file), std::move(*entry)});
        entry = next<dataset::SourceFileEntry>(*listing, why);
        file = next<FileState>(*state, why);
        if (chunk.size() == kChunk) {
          // Leaving without setting `read_all` strands nobody: put() refuses only once the
          // destructor has begun, and no lookup can be waiting then.
          if (!put(std::move(chunk))) return;
          chunk = {};
        }
      }
    }
    // The rest of both is read too: the bytes read must be the bytes that verified.
    while (entry) entry = next<dataset::SourceFileEntry>(*listing, why);
    while (file) file = next<FileState>(*state, why);
    // frame() gives what surrounds the array. It is asked for only after the elements are used up,
    // and only when nothing failed before, so that the first cause is the one reported.
    if (why.empty() && !listing->frame()) why = "the listing ends unlike it did";
    if (why.empty() && !state->frame()) why = "the file state ends unlike it did";
    // The last, partly filled chunk is queued before `read_all` is set, so a walk that finds the
    // queue empty and `read_all` set has seen every joined entry.
    if (!chunk.empty() && !put(std::move(chunk))) return;
    {
      std::lock_guard lock(mutex);
      // Set on failure too, or the walk would wait forever. Entries joined before the failure may
      // already have been reused by then, which is why `failure` is kept until confirm() refuses
      // the release.
      read_all = true;
      failure = std::move(why);
    }
    ready.notify_one();
  }

  // The thread holds `this`, and both streams must be in place before it starts.
  void start() {
    reader = std::thread([this] { read(); });
  }

  // Moves forward only. With b and e ahead, asking for a gives null and keeps b; asking for c
  // passes b and gives null at e, which stays for a later e. The position has no lock, so a single
  // thread may ask. The pointer lasts until a later call takes the next chunk.
  const PreviousFile* find(std::string_view path) {
    for (;;) {
      if (at == current.size()) {
        if (exhausted) return nullptr;
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !chunks.empty() || read_all; });
        // Queued chunks are served before `read_all` is considered: an empty queue after this wait
        // means that the reader has finished.
        if (chunks.empty()) {
          exhausted = true;
          return nullptr;
        }
        // Overwrites the chunk that earlier results point into.
        current = std::move(chunks.front());
        chunks.pop_front();
        at = 0;
        lock.unlock();
        room.notify_one();
        continue;
      }
      const PreviousFile& candidate = current[at];
      if (candidate.state.path < path) {
        ++at;
        continue;
      }
      // The position stays on a match, so the same path can be asked for again.
      return candidate.state.path == path ? &candidate : nullptr;
    }
  }

  // Waits for the reader to reach the ends of both files; why it could not, if it could not.
  std::string finish() {
    {
      // From here on the walk takes no more chunks, so the queue is emptied and the reader, which
      // may be waiting for room, is let through to the ends of both files.
      std::lock_guard lock(mutex);
      discarding = true;
      chunks.clear();
    }
    room.notify_all();
    if (reader.joinable()) reader.join();
    // Read without the lock, as the reader has been joined.
    return failure;
  }
};

ReuseBase::ReuseBase(std::unique_ptr<Index> index) : index_(std::move(index)) {}
// Defined here, where Index and Streamed are complete, because the header only declares them and a
// unique_ptr needs the full type to delete it.
ReuseBase::ReuseBase(ReuseBase&&) noexcept = default;
ReuseBase::~ReuseBase() = default;

namespace {

// What the previous release's own checkpoint and signatures say of its listing (by its
// digests), and what its state record says of itself: every reason it cannot be reused.
std::vector<std::string> previous_release_reasons(const dataset::DatasetProvenanceBundle& bundle,
                                                  const ListingDigest& listing, const std::string& state_type,
                                                  const std::string& state_listing_root, bool state_signed,
                                                  bool sha256_hex, Result<void>& failed) {
  // An empty result means verified only while `failed` still holds success: the early returns
  // leave the list empty as well, so callers must test `failed` first.
  std::vector<std::string> reasons;
  // The listing, as its own checkpoint commits to it, with every signature of the release.
  auto delivery = listing_delivery_package(bundle, listing, kVerifyContext);
  if (!delivery) {
    failed = fail(KestrumError::validation(kVerifyContext, delivery.error().messages().front()));
    return reasons;
  }
  auto root = codec::parse_hash32_hex(bundle.publish_envelope.checkpoint_log_root_hash);
  if (!root) {
    failed = fail(KestrumError::validation(kVerifyContext, "its log root is not 64 hex digits"));
    return reasons;
  }
  auto checked = delivery::verify_delivery_proof_package_with_report(
      *delivery, content::ContentDigest{listing.root, listing.size}, *root);
  using verification::VerificationState;
  const auto& r = checked.report;
  for (auto [state_of, name] : {std::pair{r.package_state, "package"},
                                {r.signature_state, "signatures"},
                                {r.binding_state, "binding"},
                                {r.lineage_state, "lineage"},
                                {r.content_state, "listing"},
                                {r.checkpoint_state, "checkpoint"}})
    if (state_of != VerificationState::Passed) reasons.push_back(std::string("its ") + name + " did not verify");
  // The state: this listing's, signed by the release's key.
  if (state_type != kStateType) reasons.push_back("its file state is not a " + std::string(kStateType) + " record");
  // Ties the metadata to this listing. A correctly signed state of some other release would
  // otherwise lend its sizes and times to entries it never described.
  if (state_listing_root != codec::hex_encode(listing.root)) reasons.push_back("its file state is of another listing");
  if (!state_signed) reasons.push_back("its file state is not signed by the release's key");
  if (!sha256_hex) reasons.push_back("its file state holds a SHA-256 that is not 64 hex digits");
  // The report's own details only explain a refusal: they are added last, and do not cause one by
  // themselves.
  if (!reasons.empty()) reasons.insert(reasons.end(), r.reasons.begin(), r.reasons.end());
  return reasons;
}

}  // namespace

Result<ReuseBase> ReuseBase::make(const dataset::DatasetProvenanceBundle& bundle, std::string_view listing_text,
                                  const ReleaseState& state) {
  const std::string& key_id = bundle.publish_envelope.key_id;
  const std::string payload = envelope::canonical_attestation_payload(state);
  // The attestation must name the key of the bundle's publish envelope; a valid signature by
  // another key does not count.
  const bool signed_by_key = state.attestations.size() == 1 && state.attestations[0].key_id == key_id &&
                             envelope::verify_attestation(state.attestations[0], as_bytes(payload));
  const bool sha256_hex = std::all_of(state.files.begin(), state.files.end(), [](const FileState& f) {
    return !f.sha256 || codec::parse_hash32_hex(*f.sha256).has_value();
  });
  Result<void> failed;
  auto reasons = previous_release_reasons(bundle, digest_listing(listing_text), state.state_type, state.listing_root,
                                          signed_by_key, sha256_hex, failed);
  if (!failed) return fail(std::move(failed.error()));
  if (!reasons.empty()) return fail(KestrumError::validation_list(kVerifyContext, std::move(reasons)));
  auto listing = read_listing(listing_text, kVerifyContext);
  if (!listing) return fail(std::move(listing.error()));
  auto index = std::make_unique<Index>();
  index->walked_at_ns = state.walked_at_ns;
  std::unordered_map<std::string, const FileState*> states;
  // The map points into `state.files`, which outlives it. Should a path occur twice, emplace keeps
  // the first.
  for (const auto& f : state.files) states.emplace(f.path, &f);
  index->by_path.reserve(listing->source_files.size());
  for (auto& entry : listing->source_files) {
    auto it = states.find(entry.source_uri);
    // An entry without metadata cannot be vouched for, so it is left out and a lookup of its path
    // gives null.
    if (it == states.end()) continue;
    // Copied first, because the entry that holds the path is moved away in the next statement.
    std::string path = entry.source_uri;
    index->by_path.emplace(std::move(path), PreviousFile{*it->second, std::move(entry)});
  }
  return ReuseBase(std::move(index));
}

namespace {

constexpr std::string_view kStateContext = "read previous file state";

}  // namespace

Result<ReuseBase> ReuseBase::from_files(const dataset::DatasetProvenanceBundle& bundle, const std::string& listing_path,
                                        const std::string& state_path) {
  // The way of make(), with both files held in memory; it verifies them from the start and relies
  // on nothing learned by the streaming pass.
  auto whole = [&]() -> Result<ReuseBase> {
    auto listing = read_document_file(listing_path, kVerifyContext);
    if (!listing) return fail(std::move(listing.error()));
    auto text = read_document_file(state_path, kStateContext);
    if (!text) return fail(std::move(text.error()));
    auto state = json::from_json<ReleaseState>(kStateContext, *text);
    if (!state) return fail(std::move(state.error()));
    return make(bundle, *listing, *state);
  };
  // The listing: its digests, and each entry as a listing must have it.
  std::optional<KestrumError> entry_problem;
  uint64_t index = 0;
  std::string previous_path;
  auto scan_listing = [&](const std::string& path) {
    return scan_listing_file(path, kVerifyContext, [&](ListingEntry&& entry) -> Result<void> {
      // A repeated path is out of order too: after a, a second a is Early. The first entry has
      // nothing to follow.
      const EntryOrder order = index == 0 || previous_path < entry.source_uri ? EntryOrder::Fits : EntryOrder::Early;
      // Only the first problem is kept, and the scan goes on, since the digests need the whole
      // file. It is reported after the verification's reasons, as in make(), where the entries are
      // read last.
      if (order == EntryOrder::Fits && !entry_problem)
        if (auto ok = check_listing_entry(index, entry, order, kVerifyContext); !ok) entry_problem = ok.error();
      previous_path = std::move(entry.source_uri);
      ++index;
      return {};
    });
  };
  Result<ListingScan> listing = fail(KestrumError::io(kVerifyContext, "not read"));

  // The state, read once for its frame, order and digest (beside the listing's read,
  // on a helper), then again for its signature.
  crypto::Blake3 state_digest;
  bool in_order = true, sha256_hex = true, canonical = true;
  std::string previous_state;
  uint64_t states = 0;
  Result<ReleaseState> frame = fail(KestrumError::io(kStateContext, "not read"));
  auto read_state = [&] {
    auto opened = open_document_stream(state_path, "files", kStateContext, &state_digest);
    if (!opened) {
      frame = fail(std::move(opened.error()));
      return;
    }
    auto& stream = *opened->stream;
    for (;;) {
      auto element = stream.next();
      if (!element) {
        frame = fail(std::move(element.error()));
        return;
      }
      if (!*element) break;
      auto f = json::parse<FileState>(**element);
      if (!f) {
        frame = fail(KestrumError::serialization(kStateContext, "invalid json: " + f.error()));
        return;
      }
      // The paths must strictly rise: b after b clears `in_order` just as a after b does.
      if (states++ > 0 && !(previous_state < f->path)) in_order = false;
      if (f->sha256 && !codec::parse_hash32_hex(*f->sha256)) sha256_hex = false;
      // Stays true while each element's bytes equal its re-encoding; after the first difference no
      // further element is encoded for the comparison.
      canonical = canonical && json::to_json(*f) == **element;
      previous_state = std::move(f->path);
    }
    auto text = stream.frame();
    if (!text) {
      frame = fail(std::move(text.error()));
      return;
    }
    // The elements were consumed one by one, so this record has everything but its files.
    frame = json::from_json<ReleaseState>(kStateContext, *text);
  };
  {
    Workers beside(1, read_state);
    // Without a helper thread the state is read here, before the listing. The block ends before
    // either result is looked at, because read_state writes `frame` and the flags by reference.
    if (beside.started() == 0) read_state();
    listing = scan_listing(listing_path);
  }
  if (!listing) return fail(std::move(listing.error()));
  if (!frame) return fail(std::move(frame.error()));
  // The merge in Streamed::read cannot go back, so files out of order are joined through a map
  // instead.
  if (!listing->in_path_order || !in_order) return whole();
  const Hash32 state_root = state_digest.finalize();
  const std::string& key_id = bundle.publish_envelope.key_id;
  bool signed_by_key = false;
  if (frame->attestations.size() == 1 && frame->attestations[0].key_id == key_id) {
    ReleaseState blank = *frame;
    // Restores the record as it was when sign_release_state took its payload.
    blank.attestations[0].signature.clear();
    const std::string blank_text = json::to_json(blank);
    const auto cut = json::around_empty_array(blank_text, "files");
    // The key id is the public key in hex. An id that is not 32 bytes, or a signature that is not
    // 64, leaves `signed_by_key` false and becomes a reason.
    auto public_key = codec::hex_decode_exact<32>(key_id);
    auto signature = codec::hex_decode_exact<64>(frame->attestations[0].signature);
    if (cut && public_key && signature) {
      // The signed text is the record's canonical text: each element as it is written
      // when the file holds it so (as this tool writes it), else as it reads. The bytes
      // read must be those read before.
      bool read = true;
      crypto::Blake3 again;
      // The message is fed in the order of its text; for two files that is the text before the
      // array, the first element, a comma, the second, and the text after.
      signed_by_key = crypto::ed25519_verify_pieces(
          *public_key,
          [&](const auto& piece) {
            piece(as_bytes(cut->before));
            auto opened = open_document_stream(state_path, "files", kStateContext, &again);
            if (!opened) {
              read = false;
              return;
            }
            auto& stream = *opened->stream;
            for (uint64_t n = 0;; ++n) {
              auto element = stream.next();
              if (!element) {
                read = false;
                return;
              }
              if (!*element) break;
              if (n) piece(as_bytes(std::string_view(",")));
              if (canonical) {
                piece(as_bytes(**element));
              } else {
                auto f = json::parse<FileState>(**element);
                if (!f) {
                  read = false;
                  return;
                }
                piece(as_bytes(json::to_json(*f)));
              }
            }
            read = read && stream.frame().has_value();
            piece(as_bytes(cut->after));
          },
          *signature);
      // The order, the SHA-256 check and the frame come from the first reading, so the signature
      // counts only if the second reading had the same digest.
      signed_by_key = signed_by_key && read && again.finalize() == state_root;
    }
  }
  Result<void> failed;
  auto reasons = previous_release_reasons(bundle, listing->digest, frame->state_type, frame->listing_root,
                                          signed_by_key, sha256_hex, failed);
  if (!failed) return fail(std::move(failed.error()));
  if (!reasons.empty()) return fail(KestrumError::validation_list(kVerifyContext, std::move(reasons)));
  if (entry_problem) return fail(std::move(*entry_problem));

  // Both again, beside the walk.
  auto streamed = std::make_unique<Streamed>();
  streamed->walked_at_ns = frame->walked_at_ns;
  streamed->listing_digest = listing->digest.root;
  streamed->state_digest = state_root;
  auto listing_stream = open_document_stream(listing_path, "source_files", kVerifyContext, &streamed->listing_read);
  if (!listing_stream) return fail(std::move(listing_stream.error()));
  auto state_stream = open_document_stream(state_path, "files", kStateContext, &streamed->state_read);
  if (!state_stream) return fail(std::move(state_stream.error()));
  streamed->listing_file.emplace(std::move(listing_stream->file));
  streamed->listing = std::move(listing_stream->stream);
  streamed->state_file.emplace(std::move(state_stream->file));
  streamed->state = std::move(state_stream->stream);
  try {
    streamed->start();
  } catch (const std::system_error&) {
    return fail(KestrumError::io(kVerifyContext, "cannot start a thread to read the previous release"));
  }
  // One of the two pointers is set, never both; the lookups and walked_at_ns() test `streamed_`
  // first and use `index_` otherwise.
  ReuseBase base(nullptr);
  base.streamed_ = std::move(streamed);
  return base;
}

Result<void> ReuseBase::confirm() const {
  if (!streamed_) return {};
  Streamed& s = *streamed_;
  // finish() has to be evaluated first: it joins the reader, which is still feeding both hashes
  // until then.
  if (!s.finish().empty() || s.listing_read.finalize() != s.listing_digest || s.state_read.finalize() != s.state_digest)
    return fail(KestrumError::validation(kVerifyContext,
                                         "its listing or file state changed while this release read "
                                         "them; release again"));
  return {};
}

const ReuseBase::PreviousFile* ReuseBase::find(std::string_view path) const {
  if (streamed_) return streamed_->find(path);
  auto it = index_->by_path.find(std::string(path));
  return it == index_->by_path.end() ? nullptr : &it->second;
}

const ReuseBase::PreviousFile* ReuseBase::reusable(std::string_view path, const struct stat& st,
                                                   bool need_sha256) const {
  const PreviousFile* previous = find(path);
  if (!previous) return nullptr;
  const auto& [was, entry] = *previous;
  if (need_sha256 && !was.sha256) return nullptr;
  if (was.etag) return nullptr;  // an object's state says nothing of a file
  const FileState now = FileState::of(std::string(path), st);
  // With a walk started at 100 s, a time of 98 s or later is hashed again and 97.999999999 s may
  // be reused.
  const int64_t settled = walked_at_ns() - kRacyWindowNs;
  // The listing's byte length is compared as well, so the entry whose root is taken agrees with
  // the state about the size.
  if (now.size != was.size || now.mtime_ns != was.mtime_ns || now.ctime_ns != was.ctime_ns || now.inode != was.inode ||
      now.device != was.device || entry.byte_length != now.size)
    return nullptr;
  if (now.mtime_ns >= settled || now.ctime_ns >= settled) return nullptr;  // racily clean
  return previous;
}

const ReuseBase::PreviousFile* ReuseBase::reusable_object(const FileState& now, bool need_sha256) const {
  const PreviousFile* previous = find(now.path);
  if (!previous) return nullptr;
  const auto& [was, entry] = *previous;
  if (need_sha256 && !was.sha256) return nullptr;
  // An absent or empty ETag identifies nothing, so such an object is not reused. A version id
  // present on one side only counts as a difference.
  if (!now.etag || now.etag->empty() || was.etag != now.etag || was.version_id != now.version_id) return nullptr;
  if (now.size != was.size || now.mtime_ns != was.mtime_ns || entry.byte_length != now.size) return nullptr;
  if (now.mtime_ns >= walked_at_ns() - kRacyWindowNs) return nullptr;
  return previous;
}

int64_t ReuseBase::walked_at_ns() const {
  return streamed_ ? streamed_->walked_at_ns : index_->walked_at_ns;
}

}  // namespace kestrum::release
