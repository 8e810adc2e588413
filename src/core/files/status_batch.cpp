#include "files/status_batch.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrum {

namespace {

// Entries claimed at a time: enough that the claims cost little beside the calls.
constexpr size_t kClaim = 8;

}  // namespace

struct StatusBatch::Shared {
  // One directory's entries, claimed a few at a time by whichever thread is free. A
  // helper that wakes late holds the batch it woke for, whose entries are all claimed,
  // so it never touches the entries of one that has returned.
  struct Batch {
    int directory = -1;
    std::span<Entry> entries;
    std::atomic<size_t> next{0};
    std::atomic<size_t> taken{0};
  };

  std::mutex mutex;
  std::condition_variable wake, finished;
  std::shared_ptr<Batch> batch;
  bool closing = false;
  std::vector<std::thread> helpers;

  // Takes entries of `b` until none is left; true when this thread took the last one.
  static bool run(Batch& b) {
    const size_t size = b.entries.size();
    bool last = false;
    for (;;) {
      const size_t start = b.next.fetch_add(kClaim, std::memory_order_relaxed);
      if (start >= size) return last;
      const size_t end = std::min(size, start + kClaim);
      for (size_t i = start; i < end; ++i) {
        Entry& e = b.entries[i];
        e.error = ::fstatat(b.directory, e.name, &e.status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      }
      last = b.taken.fetch_add(end - start, std::memory_order_acq_rel) + (end - start) == size;
    }
  }

  void help() {
    std::shared_ptr<Batch> seen;
    for (;;) {
      std::shared_ptr<Batch> current;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return closing || batch != seen; });
        if (closing) return;
        current = seen = batch;
      }
      if (current && run(*current)) {
        std::lock_guard lock(mutex);
        finished.notify_all();
      }
    }
  }
};

StatusBatch::StatusBatch(size_t threads) : shared_(std::make_shared<Shared>()) {
  for (size_t i = 1; i < threads; ++i) {
    try {
      shared_->helpers.emplace_back([shared = shared_.get()] { shared->help(); });
    } catch (...) {
      break;  // fewer helpers: the calling thread takes the rest
    }
  }
}

StatusBatch::~StatusBatch() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->wake.notify_all();
  for (auto& t : shared_->helpers) t.join();
}

void StatusBatch::take(int directory, std::span<Entry> entries) {
  if (entries.empty()) return;
  auto batch = std::make_shared<Shared::Batch>();
  batch->directory = directory;
  batch->entries = entries;
  // A directory of a few names is quicker taken than handed over.
  if (shared_->helpers.empty() || entries.size() <= kClaim) {
    Shared::run(*batch);
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->batch = batch;
  }
  shared_->wake.notify_all();
  Shared::run(*batch);
  std::unique_lock lock(shared_->mutex);
  shared_->finished.wait(lock, [&] { return batch->taken.load(std::memory_order_acquire) == entries.size(); });
}

}  // namespace kestrum
