#include "files/roots.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "crypto/blake3.hpp"
#include "files/stream.hpp"
#include "progress.hpp"
#include "workers.hpp"

namespace kestrum {

namespace {

// Each thread of a many-threaded root reads and hashes blocks of this many bytes: a whole
// BLAKE3 subtree (a power of two of chunks, at a multiple of its own length).
constexpr size_t kBlockLen = 1 << 20;
// Blocks hashed ahead of the oldest one still being hashed, per thread.
constexpr size_t kBlocksAheadPerThread = 4;
// In a batch, a file this large is hashed on all the batch's threads, after the others.
constexpr uint64_t kLargeFileLen = 32 << 20;

OsError changed_size() {
  return OsError{"file changed size while it was read"};
}

// The root from one front-to-back read, alone or with a helper reading ahead.
OsResult<Hash32> root_streamed(const AdmittedFile& file, bool read_ahead) {
  crypto::Blake3 hasher;
  auto hash = [&](std::span<const uint8_t> p) {
    hasher.update(p.data(), p.size());
    Progress::bytes_done(p.size());
  };
  auto total =
      read_ahead ? stream_file(file.file, [](std::span<const uint8_t>) {}, hash) : stream_file_alone(file.file, hash);
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total != file.size) return std::unexpected(changed_size());
  return hasher.finalize();
}

// The blocks of a file that are followed by more bytes, hashed by several threads, each
// reading its own blocks with pread; their chaining values are pushed into the hasher in
// order by whichever thread completes the next one. A window bounds how far ahead
// blocks are read, so memory stays at one block per thread.
class BlockPool {
 public:
  BlockPool(const FileHandle& file, uint64_t blocks, size_t threads)
      : file_(file), blocks_(blocks), window_(threads * kBlocksAheadPerThread), slots_(window_) {
    blake3_hasher_init(&hasher_);
  }

  // Runs the pool on `threads` threads, the calling thread among them (it alone asks
  // the stop check). Returns the hasher with every block pushed.
  OsResult<blake3_hasher> run(size_t threads) {
    Workers workers(threads - 1, [this] { work(false); }, [this] { halt(); });
    work(true);
    workers.join();
    if (error_) return std::unexpected(std::move(*error_));
    return hasher_;
  }

 private:
  struct Slot {
    uint8_t cv_pair[64];
    bool ready = false;
  };

  void work(bool caller) {
    std::unique_ptr<uint8_t[]> buffer;
    try {
      buffer.reset(new uint8_t[kBlockLen]);
    } catch (...) {
      if (!caller) return;  // the other threads carry on without this one
      return abort(os_error(ENOMEM));
    }
    for (;;) {
      if (caller && stop_requested()) return abort(stopped_by_caller());
      uint64_t block;
      {
        std::unique_lock lock(mutex_);
        progress_.wait(lock, [&] { return aborted_ || next_claim_ < next_push_ + window_; });
        if (aborted_ || next_claim_ >= blocks_) return;
        block = next_claim_++;
      }
      auto read = read_exactly_at(file_, buffer.get(), kBlockLen, block * kBlockLen);
      if (!read) return abort(std::move(read.error()));
      Slot& slot = slots_[block % window_];
      kestrum_blake3_subtree_cv_pair(buffer.get(), kBlockLen, block * (kBlockLen / BLAKE3_CHUNK_LEN), slot.cv_pair);
      Progress::bytes_done(kBlockLen);
      std::lock_guard lock(mutex_);
      slot.ready = true;
      while (next_push_ < blocks_ && slots_[next_push_ % window_].ready) {
        Slot& next = slots_[next_push_ % window_];
        kestrum_blake3_hasher_push_subtree(&hasher_, next.cv_pair, kBlockLen);
        next.ready = false;
        ++next_push_;
      }
      progress_.notify_all();
    }
  }

  void halt() {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    progress_.notify_all();
  }

  void abort(OsError error) {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::move(error);
    }
    halt();
  }

  const FileHandle& file_;
  const uint64_t blocks_;
  const uint64_t window_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable progress_;
  uint64_t next_claim_ = 0;
  uint64_t next_push_ = 0;
  bool aborted_ = false;
  std::optional<OsError> error_;
  blake3_hasher hasher_;
};

OsResult<Hash32> root_on_threads(const AdmittedFile& file, uint64_t threads) {
  // Every block but the part that ends the file is a whole subtree; the end goes
  // through the hasher, which finalises the last chunk.
  const uint64_t blocks = file.size == 0 ? 0 : (file.size - 1) / kBlockLen;
  threads = std::min<uint64_t>({threads, blocks, crypto::kMaxHashThreads});
  if (threads < 2) return root_streamed(file, false);
  BlockPool pool(file.file, blocks, static_cast<size_t>(threads));
  auto hasher = pool.run(static_cast<size_t>(threads));
  if (!hasher) return std::unexpected(std::move(hasher.error()));
  const uint64_t end_at = blocks * kBlockLen;
  const size_t end_len = static_cast<size_t>(file.size - end_at);
  std::unique_ptr<uint8_t[]> end(new uint8_t[end_len + 1]);
  if (auto read = read_exactly_at(file.file, end.get(), end_len, end_at); !read)
    return std::unexpected(std::move(read.error()));
  // One byte more tells a file that grew.
  ssize_t extra;
  do extra = ::pread(file.file.fd(), end.get() + end_len, 1, static_cast<off_t>(file.size));
  while (extra < 0 && errno == EINTR);
  if (extra < 0) return std::unexpected(os_error(errno));
  if (extra > 0) return std::unexpected(changed_size());
  blake3_hasher_update(&*hasher, end.get(), end_len);
  Progress::bytes_done(end_len);
  Hash32 out;
  blake3_hasher_finalize(&*hasher, out.data(), out.size());
  return out;
}

OsResult<Hash32> root_of(const AdmittedFile& file, FileThreads threads) {
  if (!threads || *threads < 2) return root_streamed(file, !threads);
  return root_on_threads(file, *threads);
}

}  // namespace

Result<Hash32> hash_file_root(const AdmittedFile& file, FileThreads threads, std::string_view context) {
  auto root = root_of(file, threads);
  if (!root) return fail(KestrumError::io(context, std::move(root.error().text)));
  Progress::file_done();
  return *root;
}

Result<std::vector<Hash32>> hash_file_roots(std::span<const std::string_view> paths, FileThreads threads,
                                            std::string_view context) {
  auto one = [&](std::string_view path, FileThreads t) -> Result<Hash32> {
    auto file = admit_file(path, context);
    if (!file) return fail(std::move(file.error()));
    return hash_file_root(*file, t, context);
  };
  const uint64_t n = std::min<uint64_t>({threads.value_or(1), paths.size(), crypto::kMaxHashThreads});
  std::vector<Hash32> roots;
  roots.reserve(paths.size());
  if (n < 2) {
    for (auto path : paths) {
      auto root = one(path, threads);
      if (!root) return fail(std::move(root.error()));
      roots.push_back(*root);
    }
    return roots;
  }

  // Files are claimed one at a time by n threads, each hashing its file alone. Large
  // files are left for afterwards, to be hashed one at a time on all n threads.
  // Claiming stops past the first failure; the failure reported is the first in order.
  std::vector<std::optional<Result<Hash32>>> results(paths.size());
  std::vector<uint8_t> large(paths.size(), 0);
  std::atomic<size_t> next{0};
  std::atomic<size_t> first_failure{paths.size()};
  std::atomic<bool> stopped{false};
  auto work = [&](bool caller) {
    for (;;) {
      if (caller && stop_requested()) stopped = true;
      size_t i = next.fetch_add(1);
      if (stopped || i >= paths.size() || i > first_failure) return;
      auto file = admit_file(paths[i], context);
      Result<Hash32> root = file ? Result<Hash32>() : fail(std::move(file.error()));
      if (file && file->size >= kLargeFileLen) {
        large[i] = 1;
        continue;
      }
      if (file) root = hash_file_root(*file, 1, context);
      if (!root) {
        size_t seen = first_failure;
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
      results[i] = std::move(root);
    }
  };
  Workers workers(static_cast<size_t>(n - 1), [&] { work(false); }, [&] { stopped = true; });
  work(true);
  workers.join();
  if (stopped) return fail(KestrumError::io(context, stopped_by_caller().text));
  for (size_t i = 0; i < paths.size(); ++i) {
    if (large[i] && i < first_failure) results[i] = one(paths[i], threads);
    if (!results[i]) continue;  // past the first failure: never hashed
    if (!*results[i]) return fail(std::move(results[i]->error()));
    roots.push_back(**results[i]);
  }
  return roots;
}

}  // namespace kestrum
