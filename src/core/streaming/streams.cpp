#include "streaming/streams.hpp"

#include "progress.hpp"
#include "workers.hpp"

namespace kestrum::streaming {

namespace {

// From this size on a descriptor piece's two digests run on two threads.
constexpr size_t kTwoDigestsFrom = 1 << 20;

}  // namespace

void Blake3Stream::update(std::span<const uint8_t> piece) {
  crypto::blake3_update_with_threads(state_, piece, threads_.value_or(1));
  Progress::bytes_done(piece.size());
  length_ += piece.size();
}

Hash32 Blake3Stream::digest() const {
  Hash32 out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

void ContentStream::update(std::span<const uint8_t> piece) {
  if (piece.size() < kTwoDigestsFrom) {
    root_.update(piece);
    sha_.update(piece.data(), piece.size());
    return;
  }
  Workers helper(1, [&] { root_.update(piece); });
  sha_.update(piece.data(), piece.size());
  helper.join();
  if (helper.started() == 0) root_.update(piece);  // no thread to be had: here
}

content::ContentDigests ContentStream::digests() const {
  crypto::Sha256 sha(sha_);
  return {root_.digest(), sha.finalize(), root_.byte_length()};
}

}  // namespace kestrum::streaming
