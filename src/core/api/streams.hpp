// The members of the module's streaming classes: Blake3Hasher (the BLAKE3 content root
// of bytes fed in pieces) and ContentDescriptorStream (a content descriptor of bytes fed
// in pieces). Each object guards its state with a lock, so several Python threads may
// feed one; pieces are taken in the order the threads get the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "hash32.hpp"
#include "streaming/streams.hpp"

namespace kestrum::api {

namespace blake3_hasher {

struct Hasher {
  std::mutex mutex;
  streaming::Blake3Stream stream;
};

std::unique_ptr<Hasher> create(std::optional<uint64_t> num_threads);
Result<void> update(Hasher& hasher, std::span<const uint8_t> data);
Hash32 digest(Hasher& hasher);
std::string hexdigest(Hasher& hasher);
uint64_t byte_length(Hasher& hasher);
// An independent hasher with the same state.
std::unique_ptr<Hasher> copy(Hasher& hasher);

}  // namespace blake3_hasher

namespace content_stream {

struct Stream {
  std::mutex mutex;
  streaming::ContentStream stream;
  uint64_t chunk_size;
  std::string artifact_id, media_type, created_at;
};

// The defaults of the file descriptor (artifact "artifact": there is no file name),
// and its refusal of a zero chunk size, before any byte is taken.
Result<std::unique_ptr<Stream>> create(uint64_t chunk_size, std::optional<uint64_t> num_threads,
                                       std::optional<std::string_view> artifact_id,
                                       std::optional<std::string_view> media_type,
                                       std::optional<std::string_view> created_at);
Result<void> update(Stream& stream, std::span<const uint8_t> data);
uint64_t byte_length(Stream& stream);
// The descriptor of the bytes taken so far (the stream may go on).
Result<std::string> descriptor_json(Stream& stream);

}  // namespace content_stream
}  // namespace kestrum::api
