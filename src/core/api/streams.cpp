/*
 * Incremental hashing for callers that feed bytes in pieces, as a plain hasher or as a content
 * stream that ends in a descriptor. Each object carries a mutex that its updates and reads take,
 * so threads sharing one object take turns. The lock does not order the pieces: concurrent updates
 * are hashed in the order they get it, and a caller who needs a given byte order must arrange
 * that.
 */
#include "api/streams.hpp"

#include "codec/hex.hpp"
#include "content/content.hpp"

namespace kestrum::api {

namespace blake3_hasher {

std::unique_ptr<Hasher> create(std::optional<uint64_t> num_threads) {
  auto hasher = std::make_unique<Hasher>();
  hasher->stream = streaming::Blake3Stream(num_threads);
  return hasher;
}

Result<void> update(Hasher& hasher, std::span<const uint8_t> data) {
  std::lock_guard lock(hasher.mutex);
  hasher.stream.update(data);
  return {};
}

Hash32 digest(Hasher& hasher) {
  std::lock_guard lock(hasher.mutex);
  return hasher.stream.digest();
}

std::string hexdigest(Hasher& hasher) {
  // No lock here, because digest takes the mutex itself and a second lock_guard would lock it
  // twice on one thread.
  return codec::hex_encode(digest(hasher));
}

uint64_t byte_length(Hasher& hasher) {
  std::lock_guard lock(hasher.mutex);
  return hasher.stream.byte_length();
}

std::unique_ptr<Hasher> copy(Hasher& hasher) {
  auto out = std::make_unique<Hasher>();
  // Only the source is locked: no other thread can reach the new hasher yet, and it keeps its own
  // mutex.
  std::lock_guard lock(hasher.mutex);
  out->stream = hasher.stream;
  return out;
}

}  // namespace blake3_hasher

namespace content_stream {

constexpr std::string_view kDescribeContext = "build content descriptor";

Result<std::unique_ptr<Stream>> create(uint64_t chunk_size, std::optional<uint64_t> num_threads,
                                       std::optional<std::string_view> artifact_id,
                                       std::optional<std::string_view> media_type,
                                       std::optional<std::string_view> created_at) {
  if (chunk_size == 0) return fail(KestrumError::runtime(kDescribeContext, "chunk_size must be greater than zero"));
  // The braces fill Stream's members by position, so this list must follow their declared order.
  // An absent created_at becomes a fixed time, not the clock's, so omitting it adds no difference
  // between runs.
  return std::unique_ptr<Stream>(new Stream{{},
                                            streaming::ContentStream(num_threads),
                                            chunk_size,
                                            std::string(artifact_id.value_or("artifact")),
                                            std::string(media_type.value_or("application/octet-stream")),
                                            std::string(created_at.value_or("1970-01-01T00:00:00Z"))});
}

Result<void> update(Stream& stream, std::span<const uint8_t> data) {
  std::lock_guard lock(stream.mutex);
  stream.stream.update(data);
  return {};
}

uint64_t byte_length(Stream& stream) {
  std::lock_guard lock(stream.mutex);
  return stream.stream.byte_length();
}

Result<std::string> descriptor_json(Stream& stream) {
  // Held until the JSON is made, so no update can slip in while the digests are read and
  // described.
  std::lock_guard lock(stream.mutex);
  auto descriptor = failures_as_runtime(content::describe_content(
      stream.stream.digests(), stream.chunk_size, stream.artifact_id, stream.media_type, stream.created_at));
  if (!descriptor) return fail(std::move(descriptor.error()));
  return json::to_json(*descriptor);
}

}  // namespace content_stream
}  // namespace kestrum::api
