#include "release/file_hasher.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "stop.hpp"
#include "workers.hpp"

namespace kestrum::release {

namespace {

constexpr std::string_view kContext = "hash file";
// A file this large is hashed on every thread at once, the others waiting; with SHA-256,
// which cannot be split, large files are hashed side by side instead, each by a thread
// running SHA-256 and a helper running BLAKE3 on the same pieces (the cores stay busy
// whether one large file is left or many).
constexpr uint64_t kLargeFileLen = 32 << 20;
// Files opened and waiting to be hashed, per thread (each holds a descriptor).
constexpr size_t kQueuedPerThread = 8;
// Files found are handed to the other threads in batches of this many (or bytes): a
// hand-over wakes a sleeping thread, which costs more than hashing a small file.
constexpr size_t kBatchFiles = 16;
constexpr uint64_t kBatchBytes = 4 << 20;

// Hashes one open file; a file whose size or modification time differs afterwards was
// rewritten while it was hashed, and its root describes bytes it never had at once.
HashedFile hash_one(size_t index, const WalkedFile& found, FileThreads threads, bool with_sha256) {
  HashedFile out{index, found.relative, found.file.size, found.status.st_mtim, found.status, std::nullopt,
                 std::nullopt, "", {}};
  auto digests = hash_file_digests(found.file, threads, with_sha256, kContext);
  if (!digests) {
    out.failure = digests.error().messages().front();
    return out;
  }
  struct stat after;
  if (::fstat(found.file.file.fd(), &after) != 0) {
    out.failure = os_error(errno).text;
    return out;
  }
  if (after.st_size != found.status.st_size || after.st_mtim.tv_sec != found.status.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != found.status.st_mtim.tv_nsec) {
    out.failure = "changed while it was read";
    return out;
  }
  out.root = digests->root;
  out.sha256 = digests->sha256;
  out.entry.source_uri = out.relative;
  out.entry.content_hash = codec::hex_encode(*out.root);
  out.entry.byte_length = out.size;
  out.entry.observed_mtime = observed_mtime(out.modified);
  if (out.sha256) out.entry.sha256 = codec::hex_encode(*out.sha256);
  return out;
}

}  // namespace

std::string observed_mtime(const struct timespec& modified) {
  const time_t seconds = modified.tv_sec;
  struct tm tm;
  char text[64];
  if (!gmtime_r(&seconds, &tm) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return text;
}

struct FileHasher::Pool {
  Pool(uint64_t threads, bool with_sha256)
      : threads(threads),
        with_sha256(with_sha256),
        capacity(static_cast<size_t>(threads) * kQueuedPerThread + kBatchFiles),
        workers(static_cast<size_t>(threads - 1), [this] { work(); }, [this] { close(); }) {}

  struct Job {
    size_t index;
    WalkedFile file;
  };

  // Waits, with the lock held, until `ready` holds, hashing what is queued meanwhile;
  // asks the stop check.
  template <class Ready>
  Result<void> wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
      if (ready()) return {};
      if (!queue.empty()) {
        hash_queued(lock);
        continue;
      }
      progress.wait_for(lock, std::chrono::milliseconds(50));
      if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
    }
  }

  Result<void> add(size_t index, WalkedFile&& file) {
    if (file.file.size < kLargeFileLen || with_sha256) {
      pending_bytes += file.file.size;
      pending.push_back(Job{index, std::move(file)});
      if (pending.size() >= kBatchFiles || pending_bytes >= kBatchBytes) return flush();
      return {};
    }
    // A large file is hashed on every thread at once, once the others are idle.
    if (auto flushed = flush(); !flushed) return flushed;
    std::unique_lock lock(mutex);
    if (auto waited = wait(lock, [&] { return queue.empty() && busy == 0; }); !waited) return waited;
    lock.unlock();
    HashedFile hashed = hash_one(index, file, threads, with_sha256);
    lock.lock();
    done.push_back(std::move(hashed));
    return {};
  }

  // Hands the files found since the last hand-over to the queue at once. With the queue
  // full, the calling thread hashes the oldest queued file itself: it is one of the n
  // threads, not only the one that finds files.
  Result<void> flush() {
    if (pending.empty()) return {};
    std::unique_lock lock(mutex);
    for (auto& job : pending) {
      while (queue.size() >= capacity) {
        if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
        hash_queued(lock);
      }
      queue.push_back(std::move(job));
    }
    pending.clear();
    pending_bytes = 0;
    work_ready.notify_all();
    return {};
  }

  // Takes the oldest queued file and hashes it on the calling thread (the lock is held
  // on entry and on return).
  void hash_queued(std::unique_lock<std::mutex>& lock) {
    std::optional<Job> job(std::move(queue.front()));
    queue.pop_front();
    ++busy;
    lock.unlock();
    HashedFile hashed = hash_one(job->index, job->file, queued_threads(*job), with_sha256);
    job.reset();  // closes the file before the lock is taken again: the walk waits on it
    lock.lock();
    --busy;
    done.push_back(std::move(hashed));
    progress.notify_all();
  }

  Result<std::vector<HashedFile>> finish() {
    if (auto flushed = flush(); !flushed) return fail(flushed.error());
    std::unique_lock lock(mutex);
    while (!queue.empty()) {
      if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
      hash_queued(lock);
    }
    if (auto waited = wait(lock, [&] { return busy == 0; }); !waited) return fail(waited.error());
    closing = true;
    work_ready.notify_all();
    lock.unlock();
    workers.join();
    return std::move(done);
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return closing || !queue.empty(); });
      if (closing) return;
      hash_queued(lock);
    }
  }

  FileThreads queued_threads(const Job& job) const {
    return with_sha256 && job.file.file.size >= kLargeFileLen ? 2 : 1;
  }

  void close() {
    std::lock_guard lock(mutex);
    closing = true;
    queue.clear();
    work_ready.notify_all();
  }

  const uint64_t threads;
  const bool with_sha256;
  const size_t capacity;
  std::mutex mutex;
  std::condition_variable work_ready, progress;
  std::deque<Job> queue;
  size_t busy = 0;
  bool closing = false;
  std::vector<HashedFile> done;
  std::vector<Job> pending;  // found, not yet handed over (the calling thread's alone)
  uint64_t pending_bytes = 0;
  Workers workers;  // last: started once everything above exists, stopped first
};

FileHasher::FileHasher(FileThreads threads, bool with_sha256) : threads_(threads), with_sha256_(with_sha256) {
  const uint64_t n = std::min<uint64_t>(threads.value_or(1), crypto::kMaxHashThreads);
  if (n >= 2) pool_ = std::make_unique<Pool>(n, with_sha256);
}

FileHasher::~FileHasher() = default;

Result<void> FileHasher::add(size_t index, WalkedFile&& file) {
  if (pool_) return pool_->add(index, std::move(file));
  if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
  done_.push_back(hash_one(index, file, threads_, with_sha256_));
  return {};
}

Result<std::vector<HashedFile>> FileHasher::finish() {
  if (pool_) return pool_->finish();
  return std::move(done_);
}

}  // namespace kestrum::release
