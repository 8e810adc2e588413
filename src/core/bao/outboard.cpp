#include "bao/outboard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bao/tree.hpp"
#include "crypto/blake3_subtree.h"
#include "files/mapping.hpp"
#include "files/output.hpp"
#include "files/stream.hpp"
#include "progress.hpp"
#include "stop.hpp"
#include "workers.hpp"

namespace kestrum::bao {

namespace {

// Each thread hashes blocks of this many chunks: aligned, so every whole block is a
// node of the tree (and the rest after the last whole block is one too).
constexpr uint64_t kBlockChunks = 1024;
constexpr size_t kBlockBytes = kBlockChunks * kChunkLen;

OsResult<void> write_all_at(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// join_parents for a whole block (a power of two of chunks, not the root), a level at a time
// with the SIMD kernels: each level's parents are the pairs of the level below, so the
// levels are computed bottom-up in place and the parents then copied into pre-order.
class PerfectBlock {
 public:
  // `cvs` holds the n chunk values; `out` gets the block's chaining value.
  void join(const uint8_t* cvs, uint64_t n, uint8_t* parents, uint8_t out[32]) {
    levels_.clear();
    levels_.emplace_back(cvs, cvs + 32 * n);
    for (uint64_t width = n; width > 1; width /= 2) {
      std::vector<uint8_t> next(32 * (width / 2));
      kestrum_blake3_parent_cvs(levels_.back().data(), width / 2, next.data());
      levels_.push_back(std::move(next));
    }
    emit(levels_.size() - 1, 0, parents, 0);
    std::memcpy(out, levels_.back().data(), 32);
  }

 private:
  // The parent at `height` (leaves at 0), `position` in its level, numbered `number`.
  void emit(size_t height, uint64_t position, uint8_t* parents, uint64_t number) {
    if (height == 0) return;
    std::memcpy(parents + kParentLen * number, levels_[height - 1].data() + 64 * position, kParentLen);
    emit(height - 1, 2 * position, parents, number + 1);
    emit(height - 1, 2 * position + 1, parents, number + (uint64_t{1} << (height - 1)));
  }
  std::vector<std::vector<uint8_t>> levels_;
};

// Every this many blocks (4 MiB of parents), the parents written for the blocks before
// the previous such group start on their way to the disk while hashing goes on: the
// outboard's closing flush then waits for the last few megabytes only, not for the whole
// sixteenth of the file it holds. The group before the last is the one sent, so that the
// blocks other threads are still hashing have mostly been written by then.
constexpr uint64_t kWriteBehindBlocks = 64;

// Blocks mapped at a time when a file is hashed on given threads (1 GiB).
constexpr uint64_t kMappedWindowBlocks = 1024;

// Runs `work`, which reads [data, data + size): under the SIGBUS guard when the bytes
// are mapped; false when a truncation cut them short.
template <class Work>
bool guarded(bool mapped, const uint8_t* data, size_t size, Work&& work) {
  if (mapped) return guarded_read(data, size, work);
  work();
  return true;
}

struct Block {
  uint64_t first_chunk;
  uint64_t chunks;
  uint64_t offset;  // of its bytes in the file
  size_t bytes;
};

class Outboard {
 public:
  Outboard(const AdmittedFile& file, int out_fd)
      : file_(file), out_(out_fd), len_(file.size), chunks_(chunk_count(file.size)),
        blocks_((chunks_ + kBlockChunks - 1) / kBlockChunks), cvs_(blocks_) {}

  OsResult<Hash32> run(FileThreads threads) {
    uint8_t header[kHeaderLen];
    write_header(header, len_);
    if (auto w = write_all_at(out_, header, kHeaderLen, 0); !w) return std::unexpected(std::move(w.error()));
    if (chunks_ <= kBlockChunks) {  // one block is the whole tree: its top is the root
      Hash32 root;
      if (auto r = hash_block(0, true, root.data()); !r) return std::unexpected(std::move(r.error()));
      return root;
    }
    top_.reset(new TopNode[blocks_ - 1]);
    block_slots_.assign(blocks_, Slot{});
    plan_top(0, chunks_, 0, -1, 0);
    if (!threads) {
      read_ahead();
    } else {
      // A window of the file at a time is mapped and its blocks hashed from there (no
      // copy out of the page cache; a block cut short by a truncation is caught by the
      // SIGBUS guard); where it cannot be mapped, each thread reads its blocks.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(*threads, 1), blocks_));
      for (uint64_t first = 0; first < blocks_ && !aborted_; first += kMappedWindowBlocks) {
        window_end_ = std::min(blocks_, first + kMappedWindowBlocks);
        const uint64_t offset = first * kBlockBytes;
        window_.reset();
        if (auto mapped = Mapping::map(file_.file, offset, static_cast<size_t>(std::min<uint64_t>(
                                                                len_ - offset, (window_end_ - first) * kBlockBytes))))
          window_.emplace(std::move(*mapped));
        window_first_ = first;
        next_ = first;
        Workers workers(n - 1, [this] { work(false); }, [this] { aborted_ = true; });
        work(true);
        workers.join();
      }
      window_.reset();
    }
    if (error_) return std::unexpected(std::move(*error_));
    return root_;
  }

 private:
  Block block(uint64_t k) const {
    const uint64_t first = k * kBlockChunks;
    const uint64_t n = std::min(kBlockChunks, chunks_ - first);
    const uint64_t offset = first * kChunkLen;
    return {first, n, offset, static_cast<size_t>(std::min<uint64_t>(kBlockBytes, len_ - offset))};
  }

  // Hashes block k from the mapped window that holds it, or reads it into a buffer
  // first.
  OsResult<void> hash_block(uint64_t k, bool root, uint8_t out[32]) {
    const Block b = block(k);
    if (window_ && k >= window_first_ && k < window_end_)
      return hash_read_block(k, window_->data() + (b.offset - window_first_ * kBlockBytes), root, out, true);
    thread_local std::unique_ptr<uint8_t[]> data(new uint8_t[kBlockBytes]);
    if (auto r = read_exactly_at(file_.file, data.get(), b.bytes, b.offset); !r) return r;
    return hash_read_block(k, data.get(), root, out);
  }

  // Hashes block k, whose bytes are at `data` (in a mapping when `mapped`: read under
  // the SIGBUS guard), and writes its parents.
  OsResult<void> hash_read_block(uint64_t k, const uint8_t* data, bool root, uint8_t out[32], bool mapped = false) {
    thread_local std::unique_ptr<uint8_t[]> cvs(new uint8_t[32 * kBlockChunks]);
    thread_local std::unique_ptr<uint8_t[]> parents(new uint8_t[kParentLen * kBlockChunks]);
    const Block b = block(k);
    if (b.bytes == 0) {
      kestrum_blake3_chunk_cv(data, 0, 0, root, out);  // the empty input
    } else if (b.chunks == 1) {
      if (!guarded(mapped, data, b.bytes, [&] { kestrum_blake3_chunk_cv(data, b.bytes, b.first_chunk, root, out); }))
        return std::unexpected(changed_size());
    } else {
      uint8_t* values = cvs.get();
      if (!guarded(mapped, data, b.bytes,
                   [data, &b, values] { kestrum_blake3_chunk_cvs(data, b.bytes, b.first_chunk, values); }))
        return std::unexpected(changed_size());
      thread_local PerfectBlock perfect;
      if (!root && b.chunks == kBlockChunks)
        perfect.join(cvs.get(), b.chunks, parents.get(), out);
      else
        join_parents(cvs.get(), b.chunks, parents.get(), 0, root, out);
      const uint64_t number = root ? 0 : parent_number(chunks_, b.first_chunk, b.chunks);
      auto w = write_all_at(out_, parents.get(), kParentLen * (b.chunks - 1), kHeaderLen + kParentLen * number);
      if (!w) return w;
      if (!root && (k + 1) % kWriteBehindBlocks == 0 && k + 1 >= 2 * kWriteBehindBlocks) write_behind(k + 1);
    }
    Progress::bytes_done(b.bytes);
    return {};
  }

  // Sends to the disk the parents of the blocks [end - 2 groups, end - 1 group).
  void write_behind(uint64_t end) {
    const auto start_of = [this](uint64_t k) {
      const Block b = block(k);
      return kHeaderLen + kParentLen * parent_number(chunks_, b.first_chunk, b.chunks);
    };
    const uint64_t from = start_of(end - 2 * kWriteBehindBlocks), to = start_of(end - kWriteBehindBlocks);
    start_writeback(out_, from, to - from);
  }

  // One thread hashing, a helper reading the next blocks into a ring of buffers.
  void read_ahead() {
    constexpr size_t kSlots = 3;
    std::array<std::unique_ptr<uint8_t[]>, kSlots> slots;
    for (auto& slot : slots) slot.reset(new uint8_t[kBlockBytes]);
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t filled = 0, hashed = 0;  // blocks read, blocks hashed
    Workers reader(
        1,
        [&] {
          for (uint64_t k = 0; k < blocks_; ++k) {
            {
              std::unique_lock lock(mutex);
              changed.wait(lock, [&] { return aborted_ || k < hashed + kSlots; });
              if (aborted_) return;
            }
            const Block b = block(k);
            auto r = read_exactly_at(file_.file, slots[k % kSlots].get(), b.bytes, b.offset);
            std::lock_guard lock(mutex);
            if (!r) {
              if (!error_) error_ = std::move(r.error());
              aborted_ = true;
            } else {
              ++filled;
            }
            changed.notify_all();
            if (!r) return;
          }
        },
        [&] {
          std::lock_guard lock(mutex);
          aborted_ = true;
          changed.notify_all();
        });
    if (reader.started() == 0) return work(true);  // no helper to be had: read here
    for (uint64_t k = 0; k < blocks_; ++k) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return aborted_ || k < filled; });
        if (aborted_) break;
      }
      if (stop_requested()) {
        std::lock_guard lock(mutex);
        if (!error_) error_ = stopped_by_caller();
        aborted_ = true;
        changed.notify_all();
        break;
      }
      auto r = hash_read_block(k, slots[k % kSlots].get(), false, cvs_[k].data());
      if (r) r = block_done(k);
      std::lock_guard lock(mutex);
      if (!r) {
        if (!error_) error_ = std::move(r.error());
        aborted_ = true;
      }
      ++hashed;
      changed.notify_all();
      if (!r) break;
    }
  }

  void work(bool caller) {
    for (;;) {
      if (caller && stop_requested()) return fail(stopped_by_caller());
      const uint64_t k = next_.fetch_add(1);
      if (aborted_ || k >= (window_end_ ? window_end_ : blocks_)) return;
      if (auto r = hash_block(k, false, cvs_[k].data()); !r) return fail(std::move(r.error()));
      if (auto r = block_done(k); !r) return fail(std::move(r.error()));
    }
  }

  void fail(OsError error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    aborted_ = true;
  }

  // The parents above the blocks, each written as soon as both of its children are
  // known rather than all at the end: a parent sits in the outboard just before its
  // subtree, on a page the write-behind has mostly sent to the disk already, and one
  // written at the end would send that page again in the closing flush.
  struct TopNode {
    uint64_t number = 0;  // its position among the outboard's parents
    int64_t parent = -1;  // the node above it, or -1 for the root
    int side = 0;         // 0 when it is its parent's left child, 1 the right
    Hash32 children[2];
    std::atomic<int> known{0};  // children known so far
  };
  struct Slot {
    int64_t node = -1;
    int side = 0;
  };

  // Numbers the nodes over chunks [first, first + n) (`number` the first parent's
  // position), children of `parent` on `side`; a block's slot is where its value goes.
  void plan_top(uint64_t first, uint64_t n, uint64_t number, int64_t parent, int side) {
    if (first % kBlockChunks == 0 && (n == kBlockChunks || first + n == chunks_) && n <= kBlockChunks) {
      block_slots_[first / kBlockChunks] = Slot{parent, side};
      return;
    }
    const int64_t me = planned_++;
    top_[me].number = number;
    top_[me].parent = parent;
    top_[me].side = side;
    const uint64_t left = left_chunks(n);
    plan_top(first, left, number + 1, me, 0);
    plan_top(first + left, n - left, number + left, me, 1);
  }

  // Block k's value is known: each node it completes is computed and written, up to the
  // root. Whichever thread gives a node its second child computes it.
  OsResult<void> block_done(uint64_t k) {
    Slot slot = block_slots_[k];
    Hash32 value = cvs_[k];
    while (slot.node >= 0) {
      TopNode& node = top_[slot.node];
      node.children[slot.side] = value;
      if (node.known.fetch_add(1, std::memory_order_acq_rel) != 1) return {};
      uint8_t pair[kParentLen];
      std::memcpy(pair, node.children[0].data(), 32);
      std::memcpy(pair + 32, node.children[1].data(), 32);
      const bool root = node.parent < 0;
      kestrum_blake3_parent(pair, root, value.data());
      if (auto w = write_all_at(out_, pair, kParentLen, kHeaderLen + kParentLen * node.number); !w) return w;
      if (root) root_ = value;
      slot = Slot{node.parent, node.side};
    }
    return {};
  }

  const AdmittedFile& file_;
  const int out_;
  const uint64_t len_;
  const uint64_t chunks_;
  const uint64_t blocks_;
  std::vector<Hash32> cvs_;
  std::atomic<uint64_t> next_{0};
  std::optional<Mapping> window_;  // the mapped blocks [window_first_, window_end_), when mapped
  uint64_t window_first_ = 0;
  uint64_t window_end_ = 0;
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;
  std::optional<OsError> error_;
  std::unique_ptr<TopNode[]> top_;  // the parents above the blocks, the root first
  std::vector<Slot> block_slots_;   // where each block's value goes
  int64_t planned_ = 0;
  Hash32 root_{};
};

}  // namespace

OsResult<Hash32> write_outboard(const AdmittedFile& file, int out_fd, FileThreads threads) {
  Outboard outboard(file, out_fd);
  auto root = outboard.run(threads);
  if (!root) return root;
  // The last byte still there tells a file that did not shrink (a mapped page past a
  // new end reads as zeros, not as a fault, within the end's page); one byte more tells
  // a file that grew.
  uint8_t extra;
  if (file.size > 0 && ::pread(file.file.fd(), &extra, 1, static_cast<off_t>(file.size - 1)) != 1)
    return std::unexpected(changed_size());
  if (::pread(file.file.fd(), &extra, 1, static_cast<off_t>(file.size)) > 0)
    return std::unexpected(changed_size());
  Progress::file_done();
  return root;
}

}  // namespace kestrum::bao
