// Reading a file front to back through bounded, reused buffers, handing each piece to
// two digests: one that runs beside the reads and one on the calling thread.
//
// Small files are read and digested in turn on the calling thread. From
// kReadAheadMinSize on, a helper thread reads ahead into a ring of buffers and runs the
// first digest on each piece, while the calling thread runs the second: copying out of
// the page cache (and the first digest) overlap with the second digest.
#pragma once

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "files/admission.hpp"
#include "stop.hpp"

namespace kestrum {

inline constexpr size_t kStreamPieceSize = 256 * 1024;
inline constexpr size_t kStreamRingSlots = 4;
inline constexpr uint64_t kReadAheadMinSize = 8 * 1024 * 1024;

// Read buffers of the calling thread, reused across calls: fresh pages cost far more
// here than hashing them.
struct StreamBuffers {
  std::array<std::unique_ptr<uint8_t[]>, kStreamRingSlots> slot;
  StreamBuffers() {
    for (auto& s : slot) s.reset(new uint8_t[kStreamPieceSize]);
  }
  static StreamBuffers& of_this_thread() {
    thread_local StreamBuffers buffers;
    return buffers;
  }
};

// The failure of a stream that the caller asked to stop (Ctrl-C).
inline OsError stopped_by_caller() {
  return OsError{kStoppedByCaller};
}

namespace detail {

// Filled buffers passed from the reading thread to the calling thread.
class ReadAheadRing {
 public:
  explicit ReadAheadRing(StreamBuffers& buffers) : buffers_(buffers) {}

  template <class OnReader>
  void fill(const FileHandle& file, OnReader& on_reader) {
    for (size_t tail = 0;; tail = (tail + 1) % kStreamRingSlots) {
      {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return filled_ < kStreamRingSlots || stop_; });
        if (stop_) return;
      }
      uint8_t* buffer = buffers_.slot[tail].get();
      auto n = read_some(file, buffer, kStreamPieceSize);
      if (n && *n > 0) on_reader(std::span<const uint8_t>(buffer, *n));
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

  template <class OnCaller>
  OsResult<uint64_t> drain(OnCaller& on_caller) {
    uint64_t total = 0;
    for (size_t head = 0;; head = (head + 1) % kStreamRingSlots) {
      if (stop_requested()) return std::unexpected(stopped_by_caller());
      {
        std::unique_lock lock(mutex_);
        data_.wait(lock, [&] { return filled_ > 0 || finished_; });
        if (filled_ == 0) {
          if (error_) return std::unexpected(std::move(*error_));
          return total;
        }
      }
      on_caller(std::span<const uint8_t>(buffers_.slot[head].get(), length_[head]));
      total += length_[head];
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

  // Ends the stream with an error (reader side).
  void fail(OsError error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    finished_ = true;
    data_.notify_one();
  }

 private:
  StreamBuffers& buffers_;
  std::array<size_t, kStreamRingSlots> length_{};
  std::mutex mutex_;
  std::condition_variable data_;
  std::condition_variable space_;
  size_t filled_ = 0;
  bool finished_ = false;
  bool stop_ = false;
  std::optional<OsError> error_;
};

template <class OnReader, class OnCaller>
OsResult<uint64_t> stream_in_turn(const FileHandle& file, uint8_t* buffer, OnReader& on_reader, OnCaller& on_caller) {
  uint64_t total = 0;
  for (;;) {
    if (stop_requested()) return std::unexpected(stopped_by_caller());
    auto n = read_some(file, buffer, kStreamPieceSize);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return total;
    std::span<const uint8_t> piece(buffer, *n);
    on_reader(piece);
    on_caller(piece);
    total += *n;
  }
}

}  // namespace detail

// Reads `file` to its end on the calling thread alone, calling `on_piece(piece)` for
// every piece in order. Returns the number of bytes read.
template <class OnPiece>
OsResult<uint64_t> stream_file_alone(const FileHandle& file, OnPiece&& on_piece) {
  auto nothing = [](std::span<const uint8_t>) {};
  return detail::stream_in_turn(file, StreamBuffers::of_this_thread().slot[0].get(), nothing, on_piece);
}

// Reads `file` to its end, calling `on_reader(piece)` and then, possibly on another
// thread, `on_caller(piece)` for every piece in order. Returns the number of bytes
// read. `on_reader` must touch nothing that `on_caller` touches, and must not throw.
template <class OnReader, class OnCaller>
OsResult<uint64_t> stream_file(const FileHandle& file, OnReader&& on_reader, OnCaller&& on_caller) {
  StreamBuffers& buffers = StreamBuffers::of_this_thread();
  struct stat st;
  if (::fstat(file.fd(), &st) != 0 || static_cast<uint64_t>(st.st_size) < kReadAheadMinSize)
    return detail::stream_in_turn(file, buffers.slot[0].get(), on_reader, on_caller);
  detail::ReadAheadRing ring(buffers);
  std::thread reader;
  try {
    reader = std::thread([&] {
      try {
        ring.fill(file, on_reader);
      } catch (...) {  // out of memory while reporting: end the stream with an error
        ring.fail(OsError{"read-ahead failed"});
      }
    });
  } catch (...) {
    return detail::stream_in_turn(file, buffers.slot[0].get(), on_reader, on_caller);
  }
  struct StopAndJoin {
    detail::ReadAheadRing& ring;
    std::thread& reader;
    ~StopAndJoin() {
      ring.stop();
      reader.join();
    }
  } stop_and_join{ring, reader};
  return ring.drain(on_caller);
}

}  // namespace kestrum
