/*
 * Writes a release's documents while its entries arrive one at a time, so that the file lists need
 * not be held in memory. Opening checks the request, creates the listing and the bundle and writes
 * their beginnings; each added entry then goes in step to the listing, the bundle's manifest, the
 * statement's subjects and, if asked for, the file state. The last two wait in spools, because
 * their signed texts need digests known only at the end. Finishing closes the hashes, builds the
 * bundle record from them, signs and writes the statement and state, and syncs files before
 * folder. Entries must come in strictly increasing path order, and finishing comes once, after the
 * last of them.
 */
#include "release/release_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "codec/base64.hpp"
#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "crypto/sha256.hpp"
#include "envelope/attestation.hpp"
#include "files/output.hpp"
#include "files/passing_pages.hpp"
#include "json/peek.hpp"
#include "release/folder_release.hpp"
#include "release/statement.hpp"
#include "statement/dsse.hpp"
#include "workers.hpp"

namespace kestrum::release {

namespace {

constexpr std::string_view kContext = "write release";
constexpr std::string_view kStatementContext = "write release statement";
constexpr size_t kFlushBytes = 1 << 20;

// `path` is the document's path in the release folder, as the caller renames it.
std::unexpected<KestrumError> os_failure(std::string_view path, const OsError& error) {
  return fail(KestrumError::io(kContext, "cannot write " + codec::display_name(path) + ": " + error.text));
}

// A document written through a buffer, its bytes hashed on the way by whichever hashers
// are attached when they leave the buffer.
class Output {
 public:
  // The descriptor is taken from the member, since the parameter has been moved from by then; that
  // works because file_ is declared before pages_. The 64 KiB beyond the flush size leave room for
  // the text that crosses the limit, so the buffer rarely has to grow.
  Output(FileHandle file, std::string name) : file_(std::move(file)), name_(std::move(name)), pages_(file_.fd()) {
    buffer_.reserve(kFlushBytes + (64 << 10));
  }

  std::string& buffer() { return buffer_; }
  // Counts bytes still in the buffer too, so it is the file offset at which the next byte will
  // land.
  uint64_t size() const { return written_ + buffer_.size(); }
  const std::string& name() const { return name_; }
  int fd() const { return file_.fd(); }
  // The hashers are borrowed and must outlive their use here. A change applies to whatever is
  // still buffered, so a caller that wants a clean boundary flushes first.
  void hash_with(crypto::Blake3* blake3, crypto::Sha256* sha256) {
    blake3_ = blake3;
    sha256_ = sha256;
  }

  Result<void> append(std::string_view text) {
    buffer_ += text;
    return buffer_.size() >= kFlushBytes ? flush() : Result<void>{};
  }
  Result<void> flush_when_full() { return buffer_.size() >= kFlushBytes ? flush() : Result<void>{}; }

  Result<void> flush() {
    // With nothing buffered, neither the hashers nor the file are touched, so a document already
    // flushed can be synced after its hashes were finalized.
    if (buffer_.empty()) return {};
    if (blake3_) blake3_->update(buffer_.data(), buffer_.size());
    if (sha256_) sha256_->update(buffer_.data(), buffer_.size());
    if (auto w = write_all(file_.fd(), as_bytes(buffer_)); !w) return os_failure(name_, w.error());
    start_writeback(file_.fd(), written_, buffer_.size());
    // Advanced only after the write succeeded: it is both the offset for the next writeback and
    // the limit of what read_back returns.
    written_ += buffer_.size();
    pages_.written_to(written_);
    buffer_.clear();
    return {};
  }

  Result<void> sync() {
    if (auto flushed = flush(); !flushed) return flushed;
    if (::fsync(file_.fd()) != 0) return os_failure(name_, os_error(errno));
    return {};
  }

  // Hands every byte written so far, in order, to `piece` (read back from the file);
  // false when the file could not be read.
  bool read_back(const std::function<void(std::span<const uint8_t>)>& piece) const {
    std::vector<uint8_t> chunk(kFlushBytes);
    PassingPages pages(file_.fd());
    for (uint64_t at = 0; at < written_; pages.read_to(at)) {
      const ssize_t n =
          ::pread(file_.fd(), chunk.data(), std::min<uint64_t>(chunk.size(), written_ - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      // An end of file before written_ bytes is a failure as well, since a shortened body would
      // not match the size already announced for it.
      if (n <= 0) return false;
      piece(std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)));
      at += static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  FileHandle file_;
  std::string name_;
  std::string buffer_;
  uint64_t written_ = 0;
  PassingPages pages_;
  crypto::Blake3* blake3_ = nullptr;
  crypto::Sha256* sha256_ = nullptr;
};

Result<Output> create_document(const std::string& folder, std::string_view name) {
  const std::string path = folder + "/" + std::string(name);
  // O_EXCL makes an existing name an error, so a document already in the folder is never
  // overwritten or appended to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return os_failure(path, os_error(errno));
  return Output(FileHandle(fd), path);
}

// A spool: an unnamed file in the release folder, gone when closed (also when the
// process is killed), holding the middle part of a document whose beginning is known
// only at the end.
Result<Output> create_spool(const std::string& folder, std::string_view what) {
  // This path only names the spool in error messages; no file of that name is created here.
  const std::string path = folder + "/" + std::string(what);
  auto file = open_unnamed_file(folder);
  if (!file) return os_failure(path, file.error());
  return Output(std::move(*file), path);
}

// Base64 of a text handed over in pieces: whole groups of three bytes are encoded as they
// come, the one or two left over wait for the next piece, and the end is padded.
class Base64Stream {
 public:
  explicit Base64Stream(Output& out) : out_(out) {}
  // For example, a piece of 4 bytes encodes 3 and carries 1; a following piece of 5 gives 2 to
  // complete that group, and its other 3 are encoded directly, leaving no carry. The output equals
  // that of encoding all 9 bytes at once.
  Result<void> add(std::span<const uint8_t> piece) {
    while (!piece.empty() && carry_size_ > 0 && carry_size_ < 3) {
      carry_[carry_size_++] = piece.front();
      piece = piece.subspan(1);
    }
    if (carry_size_ == 3) {
      out_.buffer() += codec::base64_encode(std::span<const uint8_t>(carry_.data(), 3));
      carry_size_ = 0;
    }
    const size_t whole = piece.size() / 3 * 3;
    for (size_t at = 0; at < whole;) {
      // At most 196608 bytes a turn, a multiple of three, so no padding appears in the middle of
      // the text and the buffer can be flushed between turns.
      const size_t n = std::min<size_t>(whole - at, 3 << 16);
      out_.buffer() += codec::base64_encode(piece.subspan(at, n));
      at += n;
      if (auto flushed = out_.flush_when_full(); !flushed) return flushed;
    }
    // Adds at most two bytes. If the piece ran out while the carry was still being filled, it is
    // empty here and the carry stays as it is.
    for (size_t i = whole; i < piece.size(); ++i) carry_[carry_size_++] = piece[i];
    return {};
  }
  // To be called once after the last piece: padding ends the base64 text. The result stays in the
  // output's buffer.
  void finish() {
    if (carry_size_) out_.buffer() += codec::base64_encode(std::span<const uint8_t>(carry_.data(), carry_size_));
    carry_size_ = 0;
  }

 private:
  Output& out_;
  std::array<uint8_t, 3> carry_{};
  size_t carry_size_ = 0;
};

// `text` cut around its empty array member `key`; the texts are the core's own, so a
// record without it is a fault of this code.
json::AroundArray around(std::string_view text, std::string_view key) {
  // The two halves meet inside the brackets: {"files":[]} gives {"files":[ and ]}, so the elements
  // written between them make a whole document again.
  auto cut = json::around_empty_array(text, key);
  if (!cut) invariant_failure("a streamed document has no empty \"" + std::string(key) + "\" array");
  return *cut;
}

std::span<const uint8_t> bytes(std::string_view text) {
  return as_bytes(text);
}

}  // namespace

// Held through a pointer and not moved once built, which matters because the listing and the
// bundle keep the addresses of hashers that live beside them here.
struct ReleaseWriter::State {
  State(std::string folder, ReleaseRequest request, std::string signing_key, envelope::SigningKey key, bool with_sha256,
        Output listing, Output bundle, std::optional<Output> state_files, Output subjects)
      : folder(std::move(folder)),
        request(std::move(request)),
        signing_key(std::move(signing_key)),
        key(std::move(key)),
        with_sha256(with_sha256),
        listing(std::move(listing)),
        bundle(std::move(bundle)),
        state_files(std::move(state_files)),
        subjects(std::move(subjects)) {}

  std::string folder;
  ReleaseRequest request;
  std::string signing_key;
  envelope::SigningKey key;
  bool with_sha256 = false;
  Output listing;
  Output bundle;
  std::optional<Output> state_files;  // the file state's "files" elements
  Output subjects;                    // the statement's "subject" elements
  crypto::Blake3 listing_blake3;
  crypto::Sha256 listing_sha256;
  crypto::Blake3 manifest_hash;  // of the source manifest's text, as it goes into the bundle
  crypto::Blake3 source_root;    // of the source manifest's lines
  // Joined by newlines and hashed in batches; what is left over is hashed when the release is
  // finished.
  std::string source_lines;      // lines not yet hashed
  // Kept to prove at the end that the built record begins with the very bytes already written.
  std::string bundle_head;       // the bundle's text up to its first file
  std::string listing_tail;
  uint64_t count = 0;
  // The last accepted entry's path, against which the order of the next one is judged.
  std::string previous_path;
};

ReleaseWriter::ReleaseWriter(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here, where State is complete, as the deletion of the owned pointer requires.
ReleaseWriter::~ReleaseWriter() = default;

Result<std::unique_ptr<ReleaseWriter>> ReleaseWriter::open(
    const std::string& folder, const ReleaseRequest& request, std::string_view signing_key, bool with_state,
    bool with_sha256, const std::optional<dataset::DatasetProvenanceBundle>& prior) {
  // The request and the key are checked before any document is created, so a refusal here leaves
  // the folder untouched.
  if (auto problem = prior_problem(request, prior))
    return fail(KestrumError::validation("continue release line", *problem));
  auto key = envelope::SigningKey::decode(signing_key);
  if (!key) return fail(std::move(key.error()));
  auto listing = create_document(folder, kListingName);
  if (!listing) return fail(std::move(listing.error()));
  auto bundle = create_document(folder, kBundleName);
  if (!bundle) return fail(std::move(bundle.error()));
  // Borrows the statement's name for its messages; the statement itself is created under that name
  // in finish.
  auto subjects = create_spool(folder, kStatementName);
  if (!subjects) return fail(std::move(subjects.error()));
  std::optional<Output> state_files;
  if (with_state) {
    auto spool = create_spool(folder, kStateName);
    if (!spool) return fail(std::move(spool.error()));
    state_files.emplace(std::move(*spool));
  }
  auto s =
      std::make_unique<State>(folder, request, std::string(signing_key), std::move(*key), with_sha256,
                              std::move(*listing), std::move(*bundle), std::move(state_files), std::move(*subjects));

  // The listing's text before its first entry and after its last; its bytes are hashed
  // as they leave the buffer.
  const std::string listing_frame = json::to_json(FileListing{request.dataset_id, request.dataset_version, {}});
  const auto listing_cut = around(listing_frame, "source_files");
  // Attached before the first append, so that the digests cover the listing from its first byte.
  s->listing.hash_with(&s->listing_blake3, &s->listing_sha256);
  if (auto w = s->listing.append(listing_cut.before); !w) return fail(std::move(w.error()));
  s->listing_tail = std::string(listing_cut.after) + "\n";

  // The bundle opens with its source manifest, whose text up to the files depends on the
  // release's names and time alone; the manifest's hash covers its text from its brace.
  dataset::SourceManifest manifest_frame{
      request.dataset_id + "/" + request.dataset_version, request.issued_at, request.dataset_id, {}, 0, ""};
  const std::string manifest_text = json::to_json(manifest_frame);
  const std::string opening = "{\"source_manifest\":";
  if (auto w = s->bundle.append(opening); !w) return fail(std::move(w.error()));
  // Pushes the opening out while no hasher is attached. Without this flush it would still be in
  // the buffer when the hasher comes on, and would be counted into the manifest's hash.
  if (auto w = s->bundle.flush(); !w) return fail(std::move(w.error()));
  s->bundle.hash_with(&s->manifest_hash, nullptr);
  const auto manifest_cut = around(manifest_text, "source_files");
  if (auto w = s->bundle.append(manifest_cut.before); !w) return fail(std::move(w.error()));
  s->bundle_head = opening + std::string(manifest_cut.before);
  return std::unique_ptr<ReleaseWriter>(new ReleaseWriter(std::move(s)));
}

// All checks come before the first buffer is touched, so a refused entry changes neither the
// documents nor the count.
Result<void> ReleaseWriter::add(const DigestedEntry& entry, const FileState* state) {
  State& s = *s_;
  const size_t i = s.count;
  const ListingEntry& listed = entry;
  // After "b", the path "c" fits, "b" is repeated and "a" is early. The first entry has no
  // predecessor and fits whatever its path.
  const EntryOrder order = i == 0 || s.previous_path < entry.source_uri ? EntryOrder::Fits
                           : s.previous_path == entry.source_uri        ? EntryOrder::Repeated
                                                                        : EntryOrder::Early;
  if (auto ok = check_listing_entry(i, listed, order, kListingWriteContext); !ok) return ok;
  if (auto ok = dataset::validate_source_file(i, entry); !ok) return ok;
  auto root = codec::parse_hash32_hex(entry.content_hash);
  if (!root)
    return fail(KestrumError::validation(
        kStatementContext, "the content root of " + codec::display_name(entry.source_uri) + " is not 64 hex digits"));
  // Encoded again from the parsed bytes, so the statement's spelling of the digest does not depend
  // on how the caller wrote it.
  statement::DigestSet digest{codec::hex_encode(*root), std::nullopt};
  if (s.with_sha256) {
    if (!entry.sha256)
      return fail(KestrumError::validation(kStatementContext, "the SHA-256 of " +
                                                                  codec::display_name(entry.source_uri) +
                                                                  " is missing: give it for every file or for none"));
    auto sha256 = codec::parse_hash32_hex(*entry.sha256);
    if (!sha256)
      return fail(KestrumError::validation(
          kStatementContext, "the SHA-256 of " + codec::display_name(entry.source_uri) + " is not 64 hex digits"));
    digest.sha256 = codec::hex_encode(*sha256);
  }
  if (s.state_files && !state)
    invariant_failure("a release with a file state was given an entry without its file's state");

  // The listing: an entry that would cross a chunk boundary (and fits in a chunk) starts
  // the next chunk instead, as write_listing places it.
  std::string& text = s.listing.buffer();
  if (i) text += ',';
  // Two positions of the same spot, taken after the comma: start is the offset in the file, which
  // decides the chunk, and at is the index in the buffer, where padding would go.
  const uint64_t start = s.listing.size();
  const size_t at = text.size();
  json::append_json(text, listed);
  const uint64_t length = text.size() - at;
  // Were a chunk 100 bytes, an entry of 20 starting at 90 would end at 109, so 10 spaces move it
  // to 100. JSON allows spaces there, after the comma. An entry longer than a chunk cannot avoid a
  // boundary and stays where it is.
  if (length <= kListingChunk && start / kListingChunk != (start + length - 1) / kListingChunk)
    text.insert(at, kListingChunk - start % kListingChunk, ' ');
  // Flushed only after the padding is settled, since the spaces are inserted before text that must
  // still be in the buffer.
  if (auto w = s.listing.flush_when_full(); !w) return w;

  // The bundle's source manifest, its root's lines, the statement's subject, the state.
  std::string& manifest = s.bundle.buffer();
  if (i) manifest += ',';
  json::append_json(manifest, static_cast<const dataset::SourceFileEntry&>(entry));
  if (auto w = s.bundle.flush_when_full(); !w) return w;
  // The newline separates lines and does not end them, so the hashed text has none after the last
  // entry.
  if (i) s.source_lines += '\n';
  dataset::append_source_line(s.source_lines, entry);
  if (s.source_lines.size() >= (64 << 10)) {
    s.source_root.update(s.source_lines.data(), s.source_lines.size());
    s.source_lines.clear();
  }
  std::string& subjects = s.subjects.buffer();
  if (i) subjects += ',';
  json::append_json(subjects, statement::ResourceDescriptor{std::move(digest), entry.source_uri});
  if (auto w = s.subjects.flush_when_full(); !w) return w;
  if (s.state_files) {
    std::string& states = s.state_files->buffer();
    if (i) states += ',';
    json::append_json(states, *state);
    if (auto w = s.state_files->flush_when_full(); !w) return w;
  }
  // Moved on only after every stream has taken the entry; the count also decides whether the next
  // one is preceded by a comma.
  s.previous_path = entry.source_uri;
  ++s.count;
  return {};
}

// Finalizes the running hashes and closes the array texts, so no entry can follow it. The prior
// bundle, if there is one, is consumed by the build.
Result<WrittenRelease> ReleaseWriter::finish(std::optional<dataset::DatasetProvenanceBundle> prior,
                                             int64_t walked_at_ns) {
  State& s = *s_;
  const std::string& key_id = s.key.key_id();

  // The listing, whole: its root and descriptor.
  if (auto w = s.listing.append(s.listing_tail); !w) return fail(std::move(w.error()));
  // Bytes reach the hashers only when they leave the buffer, so the digests below would miss the
  // end of the listing without this flush.
  if (auto w = s.listing.flush(); !w) return fail(std::move(w.error()));
  const std::string listing_root = codec::hex_encode(s.listing_blake3.finalize());
  auto descriptor =
      describe_listing(*codec::parse_hash32_hex(listing_root), s.listing_sha256.finalize(), s.listing.size());
  if (!descriptor) return fail(std::move(descriptor.error()));

  // The source manifest, whole: its count, root and hash.
  s.source_root.update(s.source_lines.data(), s.source_lines.size());
  dataset::SourceManifest manifest{s.request.dataset_id + "/" + s.request.dataset_version,
                                   s.request.issued_at,
                                   s.request.dataset_id,
                                   {},
                                   s.count,
                                   codec::hex_encode(s.source_root.finalize())};
  const std::string manifest_text = json::to_json(manifest);
  const std::string manifest_tail(around(manifest_text, "source_files").after);
  // The entries still buffered must enter the manifest's hash before its tail does. The tail is
  // hashed by hand because the bundle's remaining text, which contains it, can be built only once
  // this hash is known; the hasher is then detached so that the tail is not hashed twice.
  if (auto w = s.bundle.flush(); !w) return fail(std::move(w.error()));
  s.manifest_hash.update(manifest_tail.data(), manifest_tail.size());
  const std::string manifest_hash = codec::hex_encode(s.manifest_hash.finalize());
  s.bundle.hash_with(nullptr, nullptr);

  // The bundle, built from the manifest's digests; its text is the one streamed so far
  // followed by the rest of the record's.
  auto common = release_bundle_input(s.request, listing_root, *descriptor, key_id, s.signing_key);
  if (auto bindings = dataset::check_hard_bindings(common); !bindings) return fail(std::move(bindings.error()));
  // Noted now, because prior is moved from in the call below.
  const bool first = !prior;
  auto built = dataset::build_bundle_from(
      std::move(common), dataset::SourceStart{std::move(manifest), manifest_hash},
      first ? dataset::WorkflowMode::Bootstrap : dataset::WorkflowMode::Incremental,
      first ? std::optional<std::string>(s.request.origin_label.value_or("kestrum release of " + s.request.dataset_id))
            : std::nullopt,
      std::move(prior));
  if (!built) return fail(std::move(built.error()));
  const std::string bundle_text = json::to_json(*built);
  // The record is built without its files, so its text must be the head already written, directly
  // followed by the manifest's tail. Otherwise the streamed file would differ from its record and
  // the manifest's hash would cover other bytes.
  if (!bundle_text.starts_with(s.bundle_head) ||
      std::string_view(bundle_text).substr(s.bundle_head.size()).substr(0, manifest_tail.size()) != manifest_tail)
    invariant_failure("the streamed bundle does not open as its record does");
  // The head is in the file already and the entries follow it, so only the text past the head is
  // added, beginning with the bracket that closes the array.
  if (auto w = s.bundle.append(std::string_view(bundle_text).substr(s.bundle_head.size())); !w)
    return fail(std::move(w.error()));

  // The statement: an in-toto statement in a DSSE envelope, signed over the
  // pre-authentication encoding of its text, then written as base64.
  auto write_statement = [&](const dataset::DatasetProvenanceBundle& built_bundle,
                             const std::string& root) -> Result<std::optional<Output>> {
    std::optional<Output> statement_file;
    if (s.count > 0) {
      if (auto w = s.subjects.flush(); !w) return fail(std::move(w.error()));
      ReleaseStatement frame;
      frame._type = statement::kStatementType;
      frame.predicateType = kReleasePredicateType;
      frame.predicate = release_predicate(built_bundle, root);
      const std::string frame_text = json::to_json(frame);
      const auto cut = around(frame_text, "subject");
      // The encoding announces the body's length before the body, so this must be exact: parts of
      // 40, 1000 and 20 bytes announce 1060. The spool's size is final here because no more
      // subjects come.
      const uint64_t body_size = cut.before.size() + s.subjects.size() + cut.after.size();
      const std::string type(statement::kInTotoPayloadType);
      const std::string pae_head =
          "DSSEv1 " + std::to_string(type.size()) + " " + type + " " + std::to_string(body_size) + " ";
      bool read = true;
      auto signature = s.key.sign_pieces([&](const auto& piece) {
        piece(bytes(pae_head));
        piece(bytes(cut.before));
        // The spool is read first and the old flag joined after, so a repeated run of this
        // callback still hands over the full body, and an earlier failure is not forgotten.
        read = s.subjects.read_back(piece) && read;
        piece(bytes(cut.after));
      });
      if (!signature) return fail(std::move(signature.error()));
      // A signature made over a body that was not fully read is dropped here, before the
      // statement's file is created.
      if (!read) return os_failure(s.subjects.name(), os_error(EIO));
      const std::string envelope_text = json::to_json(
          statement::DsseEnvelope{"", type, {statement::DsseSignature{key_id, codec::base64_encode(*signature)}}});
      constexpr std::string_view kPayloadOpening = "{\"payload\":\"";
      // The payload must come first and be empty, so that the base64 can be streamed between its
      // two quotes; the text resumed afterwards starts at the closing quote.
      if (!envelope_text.starts_with(std::string(kPayloadOpening) + "\""))
        invariant_failure("a DSSE envelope does not open with its payload");
      auto file = create_document(s.folder, kStatementName);
      if (!file) return fail(std::move(file.error()));
      statement_file.emplace(std::move(*file));
      if (auto w = statement_file->append(kPayloadOpening); !w) return fail(std::move(w.error()));
      Base64Stream base64(*statement_file);
      Result<void> encoded = base64.add(bytes(cut.before));
      const bool spool_read = s.subjects.read_back([&](std::span<const uint8_t> piece) {
        // read_back cannot be stopped from inside, so after a failed write the remaining pieces
        // are passed over and the first error is kept.
        if (encoded) encoded = base64.add(piece);
      });
      if (encoded) encoded = base64.add(bytes(cut.after));
      if (!encoded) return fail(std::move(encoded.error()));
      if (!spool_read) return os_failure(s.subjects.name(), os_error(EIO));
      // The carried bytes and the padding must be in the buffer before the closing quote is
      // appended.
      base64.finish();
      if (auto w = statement_file->append(std::string_view(envelope_text).substr(kPayloadOpening.size())); !w)
        return fail(std::move(w.error()));
      if (auto w = statement_file->append("\n"); !w) return fail(std::move(w.error()));
    }
    return statement_file;
  };

  // The file state: signed over its text (the spool between its two ends), then written,
  // on a helper while the statement is made here.
  std::optional<Output> state;
  // Set by whichever thread runs write_state, and looked at here only after the join.
  Result<void> state_done;
  // Works on the state's spool and file alone, while write_statement keeps to the subjects and the
  // statement's file. Both sign with the same key.
  auto write_state = [&]() -> Result<void> {
    if (auto w = s.state_files->flush(); !w) return w;
    // The text that gets signed carries one attestation with an empty third field; the finished
    // attestation replaces it afterwards. The signature thus covers the text with the blank in it,
    // not the text that ends up in the file.
    ReleaseState record{std::string(kStateType),
                        listing_root,
                        walked_at_ns,
                        {},
                        {envelope::Attestation{key_id, key_id, "", s.request.issued_at}}};
    const std::string unsigned_text = json::to_json(record);
    const auto unsigned_cut = around(unsigned_text, "files");
    bool read = true;
    auto attestation = s.key.attest_pieces(key_id, s.request.issued_at, [&](const auto& piece) {
      piece(bytes(unsigned_cut.before));
      read = s.state_files->read_back(piece) && read;
      piece(bytes(unsigned_cut.after));
    });
    if (!attestation) return fail(std::move(attestation.error()));
    if (!read) return os_failure(s.state_files->name(), os_error(EIO));
    record.attestations = {std::move(*attestation)};
    const std::string signed_text = json::to_json(record);
    const auto signed_cut = around(signed_text, "files");
    auto file = create_document(s.folder, kStateName);
    if (!file) return fail(std::move(file.error()));
    state.emplace(std::move(*file));
    Result<void> copied;
    if (auto w = state->append(signed_cut.before); !w) return w;
    const bool spool_read = s.state_files->read_back([&](std::span<const uint8_t> piece) {
      if (copied) copied = state->append(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    });
    if (!copied) return copied;
    if (!spool_read) return os_failure(state->name(), os_error(EIO));
    return state->append(signed_cut.after);
  };
  std::optional<Workers> beside;
  if (s.state_files) {
    beside.emplace(1, [&] { state_done = write_state(); });
    // If no helper could be started, the state is written on this thread before the statement.
    if (beside->started() == 0) state_done = write_state();
  }
  auto statement_done = write_statement(*built, listing_root);
  // Joined before either result is examined, because the helper uses locals of this call by
  // reference and an earlier return would take them away from under it.
  if (beside) beside->join();
  if (!state_done) return fail(std::move(state_done.error()));
  if (!statement_done) return fail(std::move(statement_done.error()));
  std::optional<Output>& statement_file = *statement_done;
  // Closes the state's spool, whose content has been copied into the state file by now.
  s.state_files.reset();

  // Everything on the disk, then the folder's entries once.
  for (Output* out : {&s.listing, &s.bundle, state ? &*state : nullptr, statement_file ? &*statement_file : nullptr})
    if (out)
      if (auto synced = out->sync(); !synced) return fail(std::move(synced.error()));
  // Comes after the files, so that the names are made durable only once the contents behind them
  // are.
  if (auto synced = sync_folder(s.folder); !synced)
    return fail(
        KestrumError::io(kContext, "cannot flush " + codec::display_name(s.folder) + ": " + synced.error().text));

  WrittenRelease out;
  // Taken while the report is still in the built bundle, which is moved out below.
  out.report_rows = report_rows(built->verification_report);
  out.statement = statement_file.has_value();
  out.files = s.count;
  out.bundle = std::move(*built);
  return out;
}

}  // namespace kestrum::release
