/*
 * Opens release documents as regular files and reads them either whole or element by element
 * through a JSON array stream. The public functions get their descriptor from one opener, so a
 * missing file or a folder is refused the same way everywhere. The streaming readers follow one
 * order: open the file, open the stream on its descriptor, pull elements until an empty one, then
 * ask for the frame and parse that as the record. Read, parse and visitor errors end the read at
 * once, and nothing partial is returned.
 */
#include "release/release_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "codec/debug_text.hpp"
#include "crypto/blake3.hpp"
#include "crypto/sha256.hpp"
#include "files/admission.hpp"
#include "files/passing_pages.hpp"
#include "json/array_stream.hpp"
#include "json/reader.hpp"

namespace kestrum::release {

namespace {

// A document's file: a regular file (a FIFO swapped in cannot block the open).
Result<FileHandle> open_document(const std::string& path, std::string_view context) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(KestrumError::io(context, codec::display_name(path) + ": " + os_error(errno).text));
  // The handle takes the descriptor before the checks below, so their early returns need no close
  // of their own.
  FileHandle file(fd);
  struct stat st;
  // The check asks the open descriptor, not the path, so the file that was checked is the file
  // that gets read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0)
    return fail(KestrumError::io(context, codec::display_name(path) + ": " + os_error(errno).text));
  if (!S_ISREG(st.st_mode)) return fail(KestrumError::io(context, codec::display_name(path) + ": not a regular file"));
  return file;
}

}  // namespace

Result<FileHandle> open_document_file(const std::string& path, std::string_view context) {
  return open_document(path, context);
}

Result<DocumentStream> open_document_stream(const std::string& path, std::string key, std::string_view context,
                                            crypto::Blake3* hasher) {
  auto file = open_document(path, context);
  if (!file) return fail(std::move(file.error()));
  // Left empty when there is no hasher. Otherwise the callback holds the caller's raw pointer, so
  // the hasher must live as long as the returned stream.
  std::function<void(std::span<const uint8_t>)> on_bytes;
  if (hasher) on_bytes = [hasher](std::span<const uint8_t> b) { hasher->update(b.data(), b.size()); };
  auto stream = json::ArrayStream::open(file->fd(), {std::move(key)}, context, std::move(on_bytes));
  if (!stream) return fail(std::move(stream.error()));
  // The stream was opened on this handle's descriptor, so the two travel together and the file
  // stays open while the stream is in use.
  return DocumentStream{std::move(*file), std::move(*stream)};
}

Result<std::string> read_document_file(const std::string& path, std::string_view context) {
  auto file = open_document(path, context);
  if (!file) return fail(std::move(file.error()));
  std::string text;
  char chunk[1 << 16];
  PassingPages pages(file->fd());
  for (;;) {
    const ssize_t n = ::read(file->fd(), chunk, sizeof chunk);
    // A read interrupted by a signal is simply tried again; a read of zero bytes is the end of the
    // file, so an empty file gives an empty text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(KestrumError::io(context, codec::display_name(path) + ": " + os_error(errno).text));
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
    pages.read_to(text.size());
  }
}

namespace {

// A bundle read past its source files, as the record `Bundle` reads the rest.
template <class Bundle>
Result<Bundle> read_bundle_frame(const std::string& path, std::string_view context) {
  auto file = open_document(path, context);
  if (!file) return fail(std::move(file.error()));
  auto stream = json::ArrayStream::open(file->fd(), {"source_manifest", "source_files"}, context);
  if (!stream) {
    // A bundle without the array (not one a release writes) is small: read whole, it
    // gets the whole-text reader's own message.
    auto text = read_document_file(path, context);
    if (!text) return fail(std::move(text.error()));
    return json::from_json<Bundle>(context, *text);
  }
  for (;;) {
    auto element = (*stream)->next();
    if (!element) return fail(std::move(element.error()));
    if (!*element) break;
    json::Reader reader(**element);
    // Each element must be exactly one JSON value with nothing after it. The stream has already
    // counted the element by now, so its index is the count less one: a fault in the first element
    // is reported as source_files[0].
    if (!reader.ignore_value() || !reader.end())
      return fail(KestrumError::serialization(context, "invalid json: source_manifest.source_files[" +
                                                           std::to_string((*stream)->count() - 1) +
                                                           "]: " + reader.error_text()));
  }
  // Asked for only once the elements have run out; the record is then parsed from this text
  // without the files.
  auto frame = (*stream)->frame();
  if (!frame) return fail(std::move(frame.error()));
  return json::from_json<Bundle>(context, *frame);
}

}  // namespace

Result<DeliveryBundle> read_bundle_file(const std::string& path, std::string_view context) {
  return read_bundle_frame<DeliveryBundle>(path, context);
}

Result<dataset::DatasetProvenanceBundle> read_bundle_file_without_files(const std::string& path,
                                                                        std::string_view context) {
  return read_bundle_frame<dataset::DatasetProvenanceBundle>(path, context);
}

Result<ListingScan> scan_listing_file(const std::string& path, std::string_view context, const ListingVisitor& each) {
  auto file = open_document(path, context);
  if (!file) return fail(std::move(file.error()));
  // The stream's callback refers to these three locals, so they are declared before it and outlive
  // it.
  crypto::Blake3 blake3;
  crypto::Sha256 sha256;
  uint64_t size = 0;
  auto stream = json::ArrayStream::open(file->fd(), {"source_files"}, context, [&](std::span<const uint8_t> bytes) {
    blake3.update(bytes.data(), bytes.size());
    sha256.update(bytes.data(), bytes.size());
    size += bytes.size();
  });
  if (!stream) return fail(std::move(stream.error()));
  ListingScan scan;
  std::string previous;
  for (;;) {
    auto element = (*stream)->next();
    if (!element) return fail(std::move(element.error()));
    if (!*element) break;
    auto entry = json::parse<ListingEntry>(**element);
    // The entry is not counted until it has parsed, so the count so far is the index of the one
    // that failed.
    if (!entry)
      return fail(KestrumError::serialization(
          context, "invalid json: source_files[" + std::to_string(scan.entries) + "]: " + entry.error()));
    // The comparison is strict, so a repeat counts as disorder too: "a", "b", "b" clears the flag
    // at the third entry. The scan still goes on, and the flag never returns to true.
    if (scan.entries > 0 && !(previous < entry->source_uri)) scan.in_path_order = false;
    // Copied before the entry is moved into the visitor below, which may leave it empty.
    previous = entry->source_uri;
    ++scan.entries;
    if (each)
      if (auto taken = each(std::move(*entry)); !taken) return fail(std::move(taken.error()));
  }
  auto frame = (*stream)->frame();
  if (!frame) return fail(std::move(frame.error()));
  auto head = json::from_json<FileListing>(context, *frame);
  if (!head) return fail(std::move(head.error()));
  scan.head = std::move(*head);
  // The digests are closed only after the stream has delivered its frame, so that they and the
  // size take in the text after the array as well.
  scan.digest = ListingDigest{blake3.finalize(), sha256.finalize(), size};
  return scan;
}

}  // namespace kestrum::release
