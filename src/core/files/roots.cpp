#include "files/roots.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "crypto/blake3.hpp"
#include "crypto/sha256.hpp"
#include "files/mapping.hpp"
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
// Blocks mapped at a time when a file is hashed on several threads (1 GiB).
constexpr uint64_t kMappedWindowBlocks = 1024;

// The root from one front-to-back read, alone or with a helper reading ahead.
OsResult<Hash32> root_streamed(const AdmittedFile& file, bool read_ahead) {
  crypto::Blake3 hasher;
  auto hash = [&](std::span<const uint8_t> p) {
    hasher.update(p.data(), p.size());
    Progress::bytes_done(p.size());
  };
  uint64_t first = 0;
  if (file.size < kStreamPieceSize) {
    // A small file in one read: asked for one byte more than its length, a read that
    // gives exactly its length has met the end (a regular file reads short only there),
    // which spares the read that would give nothing: a tenth of the system calls of a
    // folder of small files. At an offset (the file was just opened: 0), so that the
    // read takes no lock on a file position other threads could share.
    uint8_t* buffer = StreamBuffers::of_this_thread().slot[0].get();
    ssize_t n;
    do n = ::pread(file.file.fd(), buffer, static_cast<size_t>(file.size) + 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(os_error(errno));
    if (static_cast<uint64_t>(n) > file.size) return std::unexpected(changed_size());
    hash(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    if (static_cast<uint64_t>(n) == file.size) return hasher.finalize();
    // Read short of its length: the rest, as any file.
    first = static_cast<uint64_t>(n);
    if (::lseek(file.file.fd(), n, SEEK_SET) < 0) return std::unexpected(os_error(errno));
  }
  auto total =
      read_ahead ? stream_file(file.file, [](std::span<const uint8_t>) {}, hash) : stream_file_alone(file.file, hash);
  if (!total) return std::unexpected(std::move(total.error()));
  if (first + *total != file.size) return std::unexpected(changed_size());
  return hasher.finalize();
}

// The blocks [first, first + count) of a file, hashed by several threads as whole
// subtrees, their chaining values pushed into `hasher` in order by whichever thread
// completes the next one. From a mapping of those blocks when there is one (no copy out
// of the page cache; a block cut short by a truncation is caught by the SIGBUS guard),
// otherwise each thread reads its blocks with pread into a buffer of its own. A window
// bounds how far ahead blocks are hashed.
class BlockPool {
 public:
  BlockPool(const FileHandle& file, const Mapping* mapping, uint64_t first, uint64_t count, size_t threads,
            blake3_hasher& hasher)
      : file_(file),
        mapping_(mapping),
        first_(first),
        blocks_(count),
        window_(threads * kBlocksAheadPerThread),
        slots_(window_),
        hasher_(hasher) {}

  // Runs the pool on `threads` threads, the calling thread among them (it alone asks
  // the stop check).
  OsResult<void> run(size_t threads) {
    Workers workers(threads - 1, [this] { work(false); }, [this] { halt(); });
    work(true);
    workers.join();
    if (error_) return std::unexpected(std::move(*error_));
    return {};
  }

 private:
  struct Slot {
    uint8_t cv_pair[64];
    bool ready = false;
  };

  void work(bool caller) {
    std::unique_ptr<uint8_t[]> buffer;
    if (!mapping_) {
      try {
        buffer.reset(new uint8_t[kBlockLen]);
      } catch (...) {
        if (!caller) return;  // the other threads carry on without this one
        return abort(os_error(ENOMEM));
      }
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
      Slot& slot = slots_[block % window_];
      const uint64_t chunk = (first_ + block) * (kBlockLen / BLAKE3_CHUNK_LEN);
      if (mapping_) {
        const uint8_t* bytes = mapping_->data() + block * kBlockLen;
        uint8_t* out = slot.cv_pair;
        if (!guarded_read(bytes, kBlockLen, [bytes, chunk, out] { kestrum_blake3_subtree_cv_pair(bytes, kBlockLen, chunk, out); }))
          return abort(changed_size());
      } else {
        auto read = read_exactly_at(file_, buffer.get(), kBlockLen, (first_ + block) * kBlockLen);
        if (!read) return abort(std::move(read.error()));
        kestrum_blake3_subtree_cv_pair(buffer.get(), kBlockLen, chunk, slot.cv_pair);
      }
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
  const Mapping* mapping_;
  const uint64_t first_;
  const uint64_t blocks_;
  const uint64_t window_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable progress_;
  uint64_t next_claim_ = 0;
  uint64_t next_push_ = 0;
  bool aborted_ = false;
  std::optional<OsError> error_;
  blake3_hasher& hasher_;
};

// The root from the file's blocks, hashed from a mapping on `threads` threads (one
// included: a mapping spares the copy out of the page cache that every read pays). A
// file with no whole block, or one that cannot be mapped on one thread, is read
// front to back instead (with a helper reading ahead when `read_ahead`).
OsResult<Hash32> root_in_blocks(const AdmittedFile& file, uint64_t threads, bool read_ahead) {
  // Every block but the part that ends the file is a whole subtree; the end goes
  // through the hasher, which finalises the last chunk.
  const uint64_t blocks = file.size == 0 ? 0 : (file.size - 1) / kBlockLen;
  threads = std::min<uint64_t>({threads, blocks, crypto::kMaxHashThreads});
  if (threads < 1) return root_streamed(file, false);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // A window of the file at a time is mapped (address space stays bounded whatever the
  // file's size); where it cannot be mapped, the blocks are read.
  for (uint64_t first = 0; first < blocks; first += kMappedWindowBlocks) {
    const uint64_t count = std::min<uint64_t>(kMappedWindowBlocks, blocks - first);
    std::optional<Mapping> window;
    if (auto mapped = Mapping::map(file.file, first * kBlockLen, static_cast<size_t>(count * kBlockLen)))
      window.emplace(std::move(*mapped));
    else if (threads < 2 && first == 0)
      return root_streamed(file, read_ahead);
    BlockPool pool(file.file, window ? &*window : nullptr, first, count, static_cast<size_t>(threads), hasher);
    if (auto done = pool.run(static_cast<size_t>(threads)); !done) return std::unexpected(std::move(done.error()));
  }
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
  blake3_hasher_update(&hasher, end.get(), end_len);
  Progress::bytes_done(end_len);
  Hash32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

OsResult<Hash32> root_of(const AdmittedFile& file, FileThreads threads) {
  // With a helper reading ahead, the copy out of the page cache runs beside the hashing:
  // faster than one thread hashing a mapping (2.97 GB/s against 2.61 here). One thread
  // alone hashes a mapping faster than it reads and hashes (2.50 against 2.25).
  if (!threads) return root_streamed(file, true);
  return root_in_blocks(file, *threads >= 2 ? *threads : 1, false);
}

// Both digests from one front-to-back read. With a helper reading ahead, BLAKE3 runs on
// the helper as each piece arrives and SHA-256, the slower of the two, on the calling
// thread: the helper also copies the pieces in, so it takes the quicker digest.
OsResult<FileDigests> digests_streamed(const AdmittedFile& file, bool read_ahead) {
  crypto::Blake3 blake3;
  crypto::Sha256 sha256;
  auto on_reader = [&](std::span<const uint8_t> p) { blake3.update(p.data(), p.size()); };
  auto on_caller = [&](std::span<const uint8_t> p) {
    sha256.update(p.data(), p.size());
    Progress::bytes_done(p.size());
  };
  auto both = [&](std::span<const uint8_t> p) {
    on_reader(p);
    on_caller(p);
  };
  auto total = read_ahead ? stream_file(file.file, on_reader, on_caller) : stream_file_alone(file.file, both);
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total != file.size) return std::unexpected(changed_size());
  return FileDigests{blake3.finalize(), sha256.finalize()};
}

}  // namespace

Result<Hash32> hash_file_root(const AdmittedFile& file, FileThreads threads, std::string_view context) {
  auto root = root_of(file, threads);
  if (!root) return fail(KestrumError::io(context, std::move(root.error().text)));
  Progress::file_done();
  return *root;
}

Result<FileDigests> hash_file_digests(const AdmittedFile& file, FileThreads threads, bool with_sha256,
                                      std::string_view context) {
  if (!with_sha256) {
    auto root = hash_file_root(file, threads, context);
    if (!root) return fail(std::move(root.error()));
    return FileDigests{*root, std::nullopt};
  }
  auto digests = digests_streamed(file, !threads || *threads >= 2);
  if (!digests) return fail(KestrumError::io(context, std::move(digests.error().text)));
  Progress::file_done();
  return *digests;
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
