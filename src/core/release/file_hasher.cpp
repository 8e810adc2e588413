#include "release/file_hasher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <variant>

#include "codec/hex.hpp"
#include "codec/rfc3339.hpp"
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
// Batches of files waiting to be hashed, per thread (an opened file holds a descriptor).
constexpr size_t kQueuedBatchesPerThread = 2;
// Files found are handed to the other threads in batches of this many (or bytes): a
// hand-over wakes a sleeping thread, which costs more than hashing a small file.
constexpr size_t kBatchFiles = 16;
constexpr uint64_t kBatchBytes = 4 << 20;
// Outcomes handed over in order that may wait for an earlier one before the caller
// helps that one along.
constexpr size_t kEarlyOutcomes = 4096;
// Files this small on average cost their opening and closing more than their hashing:
// with them, at most kSmallFileThreads threads work at a time.
constexpr uint64_t kSmallFileLen = 64 << 10;
constexpr uint64_t kSmallFilesSeen = 64;  // hashed before the average decides

// Hashes one open file; a file whose size or modification time differs afterwards was
// rewritten while it was hashed, and its root describes bytes it never had at once.
HashedFile hash_one(size_t index, const WalkedFile& found, FileThreads threads, bool with_sha256) {
  HashedFile out{
      index, found.relative, found.file.size, found.status.st_mtim, found.status, std::nullopt, std::nullopt, "", false,
      {}};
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

// The outcome of a file the walk found that could not be opened where it was hashed.
HashedFile unopenable(size_t index, UnopenedFile& file, std::string why) {
  HashedFile out;
  out.index = index;
  out.relative = std::move(file.relative);
  out.failure = std::move(why);
  return out;
}

}  // namespace

std::string observed_mtime(const struct timespec& modified) {
  if (auto text = codec::utc_seconds_text(modified.tv_sec)) return std::move(*text);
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
        capacity(static_cast<size_t>(threads) * kQueuedBatchesPerThread),
        workers(static_cast<size_t>(threads - 1), [this] { work(); }, [this] { close(); }) {}

  // A file found: opened by the walk, or to be opened by the thread that hashes it.
  struct Job {
    size_t index;
    std::variant<WalkedFile, UnopenedFile> file;
  };
  using Batch = std::vector<Job>;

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

  // Whether a file is hashed on every thread at once (SHA-256 cannot be split within a
  // file, so with it large files are queued like the rest).
  bool for_all_threads(const WalkedFile& file) const { return file.file.size >= kLargeFileLen && !with_sha256; }

  Result<void> add(size_t index, WalkedFile&& file) {
    if (for_all_threads(file)) {
      if (auto flushed = flush(); !flushed) return flushed;
      return hash_large(index, std::move(file));
    }
    pending_bytes += file.file.size;
    return add_job(Job{index, std::move(file)});
  }

  Result<void> add(size_t index, UnopenedFile&& file) { return add_job(Job{index, std::move(file)}); }

  Result<void> add_job(Job&& job) {
    if (large_found.load(std::memory_order_relaxed))
      if (auto large = hash_large_found(); !large) return large;
    pending.push_back(std::move(job));
    if (pending.size() >= kBatchFiles || pending_bytes >= kBatchBytes) return flush();
    return {};
  }

  // A large file is hashed on every thread at once, once the others are idle.
  Result<void> hash_large(size_t index, WalkedFile&& file) {
    std::unique_lock lock(mutex);
    if (auto waited = wait(lock, [&] { return queue.empty() && busy == 0; }); !waited) return waited;
    lock.unlock();
    HashedFile hashed = hash_one(index, file, threads, with_sha256);
    lock.lock();
    done.push_back({});
    done.back().push_back(std::move(hashed));
    done_waiting = true;
    return {};
  }

  void add_done(HashedFile&& outcome) {
    std::lock_guard lock(mutex);
    done.push_back({});
    done.back().push_back(std::move(outcome));
    done_waiting = true;
  }

  // Hands the files found but not yet handed over to the queue, then helps with what is
  // queued (or waits a moment for the helpers): for a caller waiting on an outcome.
  Result<void> make_progress() {
    if (large_found.load(std::memory_order_relaxed)) return hash_large_found();
    if (auto flushed = flush(); !flushed) return flushed;
    std::unique_lock lock(mutex);
    if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
    if (!queue.empty()) {
      hash_queued(lock);
    } else if (!done_waiting.load(std::memory_order_acquire)) {
      progress.wait_for(lock, std::chrono::milliseconds(5));
    }
    return {};
  }

  // The outcomes that came in since the last call.
  std::vector<std::vector<HashedFile>> take_done() {
    std::vector<std::vector<HashedFile>> out;
    if (!done_waiting.load(std::memory_order_acquire)) return out;
    std::lock_guard lock(mutex);
    out.swap(done);
    done_waiting = false;
    return out;
  }

  // The large files the other threads opened and left for every thread to hash.
  Result<void> hash_large_found() {
    std::vector<Job> found;
    {
      std::lock_guard lock(mutex);
      found.swap(large);
      large_found = false;
    }
    if (auto flushed = flush(); !flushed) return flushed;
    for (auto& job : found)
      if (auto hashed = hash_large(job.index, std::move(std::get<WalkedFile>(job.file))); !hashed) return hashed;
    return {};
  }

  // Hands the files found since the last hand-over to the queue as one batch. With the
  // queue full, the calling thread hashes the oldest queued batch itself: it is one of
  // the n threads, not only the one that finds files.
  Result<void> flush() {
    if (pending.empty()) return {};
    std::unique_lock lock(mutex);
    while (queue.size() >= capacity) {
      if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
      if (busy < working_limit()) {
        hash_queued(lock);
      } else {
        progress.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    queue.push_back(std::move(pending));
    pending.clear();
    pending.reserve(kBatchFiles);
    pending_bytes = 0;
    if (busy < working_limit()) work_ready.notify_one();
    return {};
  }

  // Takes the oldest queued batch and hashes it on the calling thread (the lock is held
  // on entry and on return): one taking of the lock for a batch of files, not two for
  // each.
  void hash_queued(std::unique_lock<std::mutex>& lock) {
    std::optional<Batch> batch(std::move(queue.front()));
    queue.pop_front();
    ++busy;
    lock.unlock();
    std::vector<HashedFile> hashed;
    std::vector<Job> left;  // large files, for every thread at once
    hashed.reserve(batch->size());
    for (auto& job : *batch) {
      std::optional<WalkedFile> opened_here;
      WalkedFile* file = std::get_if<WalkedFile>(&job.file);
      if (!file) {
        auto& unopened = std::get<UnopenedFile>(job.file);
        auto opened = unopened.open();
        if (!opened) {
          hashed.push_back(unopenable(job.index, unopened, std::move(opened.error())));
          continue;
        }
        file = &opened_here.emplace(std::move(*opened));
      }
      if (for_all_threads(*file)) {
        left.push_back(Job{job.index, std::move(*file)});
        continue;
      }
      hashed.push_back(hash_one(job.index, *file, queued_threads(*file), with_sha256));
    }
    batch.reset();  // closes the files (and the folders they were in) before the lock is taken again
    uint64_t bytes = 0;
    for (const auto& h : hashed) bytes += h.size;
    hashed_files.fetch_add(hashed.size(), std::memory_order_relaxed);
    hashed_bytes.fetch_add(bytes, std::memory_order_relaxed);
    lock.lock();
    --busy;
    // A helper that finishes takes the next batch itself; another is woken only where
    // there is work and room for one more (a wake-up that finds neither costs a switch).
    if (queue.size() > 1 && busy + 1 < working_limit()) work_ready.notify_one();
    done.push_back(std::move(hashed));
    done_waiting = true;
    if (!left.empty()) {
      for (auto& job : left) large.push_back(std::move(job));
      large_found = true;
    }
    progress.notify_all();
  }

  Result<std::vector<HashedFile>> finish() {
    for (;;) {
      if (auto flushed = flush(); !flushed) return fail(flushed.error());
      std::unique_lock lock(mutex);
      while (!queue.empty()) {
        if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
        hash_queued(lock);
      }
      if (auto waited = wait(lock, [&] { return busy == 0; }); !waited) return fail(waited.error());
      if (large.empty()) break;
      lock.unlock();
      if (auto hashed = hash_large_found(); !hashed) return fail(hashed.error());
    }
    {
      std::lock_guard lock(mutex);
      closing = true;
      work_ready.notify_all();
    }
    workers.join();
    size_t total = 0;
    for (const auto& batch : done) total += batch.size();
    std::vector<HashedFile> all;
    all.reserve(total);
    for (auto& batch : done)
      for (auto& file : batch) all.push_back(std::move(file));
    return all;
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return closing || (!queue.empty() && busy < working_limit()); });
      if (closing) return;
      hash_queued(lock);
    }
  }

  // How many threads take queued batches at once: every one, unless the files hashed so
  // far are small on average. Each open and close takes the lock of the process's table
  // of descriptors, which all its threads share, and many threads doing little else
  // than opening files spend more time waiting for it than working.
  size_t working_limit() const {
    const uint64_t files = hashed_files.load(std::memory_order_relaxed);
    if (files >= kSmallFilesSeen && hashed_bytes.load(std::memory_order_relaxed) / files < kSmallFileLen)
      return static_cast<size_t>(std::min<uint64_t>(threads, kSmallFileThreads));
    return static_cast<size_t>(threads);
  }

  FileThreads queued_threads(const WalkedFile& file) const {
    return with_sha256 && file.file.size >= kLargeFileLen ? 2 : 1;
  }

  void close() {
    std::lock_guard lock(mutex);
    closing = true;
    queue.clear();
    work_ready.notify_all();
  }

  const uint64_t threads;
  const bool with_sha256;
  const size_t capacity;  // batches queued at most
  std::mutex mutex;
  std::condition_variable work_ready, progress;
  std::deque<Batch> queue;
  size_t busy = 0;
  bool closing = false;
  std::vector<std::vector<HashedFile>> done;  // a batch's outcomes at a time
  std::atomic<bool> done_waiting{false};      // done holds something
  std::vector<Job> large;                     // large files opened by another thread
  std::atomic<bool> large_found{false};
  std::atomic<uint64_t> hashed_files{0}, hashed_bytes{0};  // by queued batches, so far
  Batch pending;  // found, not yet handed over (the calling thread's alone)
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

Result<void> FileHasher::add(size_t index, UnopenedFile&& file) {
  if (pool_) return pool_->add(index, std::move(file));
  auto opened = file.open();
  if (opened) return add(index, std::move(*opened));
  if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
  done_.push_back(unopenable(index, file, std::move(opened.error())));
  return {};
}

void FileHasher::add_done(HashedFile&& outcome) {
  if (pool_) return pool_->add_done(std::move(outcome));
  done_.push_back(std::move(outcome));
}

Result<std::vector<HashedFile>> FileHasher::finish() {
  if (pool_) return pool_->finish();
  return std::move(done_);
}

Result<void> FileHasher::hand_over(std::vector<HashedFile>&& outcomes, const Sink& sink) {
  for (auto& outcome : outcomes) {
    if (outcome.index != next_) {
      early_.emplace(outcome.index, std::move(outcome));
      continue;
    }
    if (auto taken = sink(std::move(outcome)); !taken) return taken;
    ++next_;
    for (auto it = early_.begin(); it != early_.end() && it->first == next_; it = early_.erase(it), ++next_)
      if (auto taken = sink(std::move(it->second)); !taken) return taken;
  }
  return {};
}

Result<void> FileHasher::deliver_in_order(const Sink& sink) {
  if (!pool_) {
    std::vector<HashedFile> ready;
    ready.swap(done_);
    return hand_over(std::move(ready), sink);
  }
  for (auto& batch : pool_->take_done())
    if (auto handed = hand_over(std::move(batch), sink); !handed) return handed;
  // Outcomes that came early wait for an earlier one, which may sit in a batch not yet
  // handed over (files reused unhashed pass it by): past a bound, the caller sees that
  // it is hashed before it goes on, so what waits stays a few batches' worth.
  while (early_.size() > kEarlyOutcomes) {
    if (auto moved = pool_->make_progress(); !moved) return moved;
    for (auto& batch : pool_->take_done())
      if (auto handed = hand_over(std::move(batch), sink); !handed) return handed;
  }
  return {};
}

Result<void> FileHasher::finish_in_order(const Sink& sink) {
  auto rest = finish();
  if (!rest) return fail(std::move(rest.error()));
  if (auto handed = hand_over(std::move(*rest), sink); !handed) return handed;
  if (!early_.empty()) invariant_failure("a hashed file's outcome was numbered out of turn");
  return {};
}

}  // namespace kestrum::release
