#include "hashing.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "crypto/blake3.hpp"

namespace kestrum {

namespace {

// Reads are this large: big enough to keep the system-call cost small, small enough
// that a few buffers stay in the cache.
constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kRingSlots = 4;
// Below this size a file is read and hashed in turn on the calling thread; above it a
// helper thread reads ahead while the calling thread hashes, so that copying the bytes
// out of the page cache overlaps with hashing them.
constexpr uint64_t kReadAheadMinSize = 8 * 1024 * 1024;

// Read buffers per calling thread, reused across calls: fresh pages cost far more here
// than hashing them.
struct ReadBuffers {
  std::array<std::unique_ptr<uint8_t[]>, kRingSlots> slot;
  ReadBuffers() {
    for (auto& s : slot) s.reset(new uint8_t[kReadSize]);
  }
};

ReadBuffers& read_buffers() {
  thread_local ReadBuffers buffers;
  return buffers;
}

// A chunk size promises a buffer of that many bytes; refuse one that cannot be had.
bool chunk_size_allocatable(uint64_t chunk_size) {
  if (chunk_size <= kReadSize) return true;
  if (chunk_size > SIZE_MAX) return false;
  void* probe = std::malloc(static_cast<size_t>(chunk_size));
  std::free(probe);
  return probe != nullptr;
}

OsResult<Hash32> hash_in_turn(const FileHandle& file, uint8_t* buffer) {
  crypto::Blake3 hasher;
  for (;;) {
    auto n = read_some(file, buffer, kReadSize);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return hasher.finalize();
    hasher.update(buffer, *n);
  }
}

// A ring of filled buffers between one reading thread and the hashing (calling)
// thread.
class ReadAheadRing {
 public:
  explicit ReadAheadRing(ReadBuffers& buffers) : buffers_(buffers) {}

  // Reader side: fills slots in order until the end of the file, an error, or a stop.
  void fill(const FileHandle& file) {
    for (size_t tail = 0;; tail = (tail + 1) % kRingSlots) {
      {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return filled_ < kRingSlots || stop_; });
        if (stop_) return;
      }
      auto n = read_some(file, buffers_.slot[tail].get(), kReadSize);
      std::lock_guard lock(mutex_);
      if (!n || *n == 0) {
        if (!n) error_ = std::move(n.error());
        finished_ = true;
        data_.notify_one();
        return;
      }
      length_[tail] = *n;
      ++filled_;
      data_.notify_one();
    }
  }

  // Hasher side: hashes slots in order until the reader finishes.
  OsResult<Hash32> drain() {
    crypto::Blake3 hasher;
    for (size_t head = 0;; head = (head + 1) % kRingSlots) {
      {
        std::unique_lock lock(mutex_);
        data_.wait(lock, [&] { return filled_ > 0 || finished_; });
        if (filled_ == 0) {
          if (error_) return std::unexpected(std::move(*error_));
          return hasher.finalize();
        }
      }
      hasher.update(buffers_.slot[head].get(), length_[head]);
      std::lock_guard lock(mutex_);
      --filled_;
      space_.notify_one();
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    space_.notify_one();
  }

 private:
  ReadBuffers& buffers_;
  std::array<size_t, kRingSlots> length_{};
  std::mutex mutex_;
  std::condition_variable data_;
  std::condition_variable space_;
  size_t filled_ = 0;
  bool finished_ = false;
  bool stop_ = false;
  std::optional<OsError> error_;
};

OsResult<Hash32> hash_with_read_ahead(const FileHandle& file, ReadBuffers& buffers) {
  ReadAheadRing ring(buffers);
  std::thread reader;
  try {
    reader = std::thread([&] { ring.fill(file); });
  } catch (...) {
    return hash_in_turn(file, buffers.slot[0].get());
  }
  auto root = ring.drain();
  ring.stop();
  reader.join();
  return root;
}

}  // namespace

OsResult<Hash32> hash_file_streaming_root(const std::string& path, uint64_t chunk_size) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (chunk_size == 0) return std::unexpected(OsError{"chunk_size must be greater than zero"});
  if (!chunk_size_allocatable(chunk_size)) return std::unexpected(os_error(ENOMEM));
  ReadBuffers& buffers = read_buffers();
  struct stat st;
  if (::fstat(file->fd(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kReadAheadMinSize)
    return hash_with_read_ahead(*file, buffers);
  return hash_in_turn(*file, buffers.slot[0].get());
}

}  // namespace kestrum
