// Buffers for secrets (key files, seeds being decoded) that are wiped when dropped.
#pragma once

#include <cstddef>
#include <vector>

#include "crypto/ed25519.hpp"

namespace kestrum::crypto {

// A buffer that is wiped when dropped. Its capacity is fixed up front, so nothing
// written into it is ever copied to a reallocation that would escape the wipe.
template <class T>
struct WipedBuffer {
  std::vector<T> data;
  explicit WipedBuffer(size_t capacity) { data.reserve(capacity); }
  ~WipedBuffer() { wipe_secret(data.data(), data.capacity() * sizeof(T)); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
};

}  // namespace kestrum::crypto
