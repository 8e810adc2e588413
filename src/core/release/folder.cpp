#include "release/folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "files/walk.hpp"
#include "release/listing.hpp"
#include "stop.hpp"
#include "workers.hpp"

namespace kestrum::release {

namespace {

constexpr std::string_view kContext = "release folder";
// A file this large is hashed on every thread at once, the others waiting.
constexpr uint64_t kLargeFileLen = 32 << 20;
// Files opened and waiting to be hashed, per thread (each holds a descriptor).
constexpr size_t kQueuedPerThread = 8;

std::string rfc3339_seconds(time_t seconds) {
  struct tm tm;
  char text[64];
  if (!gmtime_r(&seconds, &tm) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return text;
}

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Hashes one file found by the walk, through its open descriptor.
Result<dataset::SourceFileEntry> hash_found(std::string_view root, const WalkedFile& found, FileThreads threads) {
  auto named = [&](std::string text) {
    return fail(KestrumError::io(kContext, walk_display_path(root, found.relative) + ": " + text));
  };
  auto hashed = hash_file_root(found.file, threads, kContext);
  if (!hashed) return named(hashed.error().messages().front());
  struct stat after;
  if (::fstat(found.file.file.fd(), &after) != 0) return named(os_error(errno).text);
  // A file rewritten while it was hashed would be listed with a size or time its bytes
  // never had.
  if (!same_version(found.status, after)) return named("changed while it was released; release again");
  return dataset::SourceFileEntry{found.relative, codec::hex_encode(*hashed), found.file.size,
                                  rfc3339_seconds(found.status.st_mtim.tv_sec)};
}

// Hashes the files the walk hands over on `threads` threads: the walking (calling)
// thread queues small files for the helpers and hashes large ones itself on all threads
// once the queue is empty.
class HashPool {
 public:
  HashPool(std::string_view root, uint64_t threads)
      : root_(root),
        threads_(threads),
        capacity_(static_cast<size_t>(threads) * kQueuedPerThread),
        workers_(static_cast<size_t>(threads - 1), [this] { work(); }, [this] { close(); }) {}

  Result<void> add(WalkedFile&& found) {
    std::unique_lock lock(mutex_);
    if (found.file.size >= kLargeFileLen) {
      if (auto waited = wait(lock, [&] { return queue_.empty() && busy_ == 0; }); !waited) return waited;
      lock.unlock();
      auto entry = hash_found(root_, found, threads_);
      lock.lock();
      if (!entry) return fail(std::move(entry.error()));
      entries_.push_back(std::move(*entry));
      return {};
    }
    if (auto waited = wait(lock, [&] { return queue_.size() < capacity_; }); !waited) return waited;
    queue_.push_back(std::move(found));
    work_ready_.notify_one();
    return {};
  }

  Result<std::vector<dataset::SourceFileEntry>> finish() {
    std::unique_lock lock(mutex_);
    if (auto waited = wait(lock, [&] { return queue_.empty() && busy_ == 0; }); !waited) return fail(waited.error());
    closing_ = true;
    work_ready_.notify_all();
    lock.unlock();
    workers_.join();
    return std::move(entries_);
  }

 private:
  // Waits, with the lock held, until `ready` holds or a helper failed; asks the stop
  // check meanwhile. With no helper running (none could be started), the walking
  // thread hashes what is queued itself.
  template <class Ready>
  Result<void> wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
      if (error_) return fail(*error_);
      if (ready()) return {};
      if (workers_.started() == 0 && !queue_.empty()) {
        WalkedFile found = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        auto entry = hash_found(root_, found, 1);
        lock.lock();
        record(std::move(entry));
        continue;
      }
      progress_.wait_for(lock, std::chrono::milliseconds(50));
      if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
    }
  }

  void record(Result<dataset::SourceFileEntry> entry) {
    if (entry) entries_.push_back(std::move(*entry));
    else if (!error_) error_ = std::move(entry.error());
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return closing_ || error_ || !queue_.empty(); });
      if (closing_ || error_) return;
      WalkedFile found = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      auto entry = hash_found(root_, found, 1);
      lock.lock();
      --busy_;
      record(std::move(entry));
      progress_.notify_all();
    }
  }

  void close() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
    work_ready_.notify_all();
  }

  std::string_view root_;
  const uint64_t threads_;
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable work_ready_, progress_;
  std::deque<WalkedFile> queue_;
  size_t busy_ = 0;
  bool closing_ = false;
  std::optional<KestrumError> error_;
  std::vector<dataset::SourceFileEntry> entries_;
  Workers workers_;  // last: started once everything above exists, stopped first
};

}  // namespace

Result<FolderFiles> list_folder_files(std::string_view root, FileThreads threads) {
  const uint64_t n = std::min<uint64_t>(threads.value_or(1), crypto::kMaxHashThreads);
  std::optional<HashPool> pool;
  if (n >= 2) pool.emplace(root, n);
  FolderFiles out;
  WalkVisitor visitor;
  visitor.file = [&](WalkedFile&& found) -> Result<void> {
    if (auto problem = listing_path_problem(found.relative))
      return fail(KestrumError::io(kContext, walk_display_path(root, found.relative) + ": a release cannot list a path that " + *problem));
    if (pool) return pool->add(std::move(found));
    auto entry = hash_found(root, found, threads);
    if (!entry) return fail(std::move(entry.error()));
    out.source_files.push_back(std::move(*entry));
    return {};
  };
  visitor.skipped = [&](std::string_view relative, SkipReason reason) {
    out.skipped.push_back(SkippedPath{walk_display_path(root, relative),
                                      reason == SkipReason::SymbolicLink ? "symbolic link" : "special file"});
  };
  if (auto walked = walk_folder(root, visitor, kContext); !walked) return fail(std::move(walked.error()));
  if (pool) {
    auto entries = pool->finish();
    if (!entries) return fail(std::move(entries.error()));
    out.source_files = std::move(*entries);
  }
  auto by_path = [](const auto& a, const auto& b) { return a.source_uri < b.source_uri; };
  std::sort(out.source_files.begin(), out.source_files.end(), by_path);
  std::sort(out.skipped.begin(), out.skipped.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

Result<std::vector<dataset::SourceFileEntry>> hash_files_beneath(std::string_view root,
                                                                 std::span<const std::string_view> relative_paths,
                                                                 FileThreads threads) {
  const uint64_t n = std::min<uint64_t>(threads.value_or(1), crypto::kMaxHashThreads);
  std::optional<HashPool> pool;
  if (n >= 2) pool.emplace(root, n);
  std::vector<dataset::SourceFileEntry> entries;
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < relative_paths.size(); ++i) {
    if (stop_requested()) return fail(KestrumError::io(kContext, kStoppedByCaller));
    const std::string_view relative = relative_paths[i];
    if (auto problem = listing_path_problem(relative))
      return fail(KestrumError::io(kContext, walk_display_path(root, relative) + ": a release cannot list a path that " + *problem));
    if (!position.emplace(relative, i).second)
      return fail(KestrumError::io(kContext, walk_display_path(root, relative) + ": named twice"));
    auto found = open_beneath(root, relative, kContext);
    if (!found) return fail(std::move(found.error()));
    if (pool) {
      if (auto added = pool->add(std::move(*found)); !added) return fail(std::move(added.error()));
      continue;
    }
    auto entry = hash_found(root, *found, threads);
    if (!entry) return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  if (pool) {
    auto hashed = pool->finish();
    if (!hashed) return fail(std::move(hashed.error()));
    entries = std::move(*hashed);
    std::sort(entries.begin(), entries.end(),
              [&](const auto& a, const auto& b) { return position.at(a.source_uri) < position.at(b.source_uri); });
  }
  return entries;
}

}  // namespace kestrum::release
