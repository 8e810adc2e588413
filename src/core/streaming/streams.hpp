// Hashing bytes that arrive in pieces (an object-store download, a pipe, an HTTP body):
// the BLAKE3 content root alone, or everything a content descriptor says, with memory
// bounded by the largest piece. Large pieces are hashed on several threads when asked.
// The results equal those of the file functions for the same bytes, however the stream
// is cut.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "content/content.hpp"
#include "crypto/blake3.hpp"
#include "crypto/sha256.hpp"

namespace kestrum::streaming {

// How many threads hash one piece: absent, 0 or 1 the calling thread alone; n >= 2 up
// to n threads for a piece large enough to share.
using StreamThreads = std::optional<uint64_t>;

class Blake3Stream {
 public:
  explicit Blake3Stream(StreamThreads threads = std::nullopt) : threads_(threads) { blake3_hasher_init(&state_); }
  void update(std::span<const uint8_t> piece);
  Hash32 digest() const;
  uint64_t byte_length() const { return length_; }

 private:
  blake3_hasher state_;
  uint64_t length_ = 0;
  StreamThreads threads_;
};

// The digests of a content descriptor in one pass: from 1 MiB on, a piece's BLAKE3 runs
// on a helper thread (itself on several threads when asked) while SHA-256 runs on the
// calling thread.
class ContentStream {
 public:
  explicit ContentStream(StreamThreads threads = std::nullopt) : root_(threads) {}
  void update(std::span<const uint8_t> piece);
  content::ContentDigests digests() const;
  uint64_t byte_length() const { return root_.byte_length(); }

 private:
  Blake3Stream root_;
  crypto::Sha256 sha_;
};

}  // namespace kestrum::streaming
