#include "files/status_batch.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrum {

namespace {

// Entries claimed at a time: enough that the claims cost little beside the calls.
constexpr size_t kClaim = 8;

}  // namespace

StatusBatch::Pending::Pending(std::shared_ptr<const FileHandle> directory, std::vector<Entry> entries)
    : directory_(std::move(directory)),
      entries_(std::move(entries)),
      done_(std::make_unique<std::atomic<uint8_t>[]>((entries_.size() + kClaim - 1) / kClaim)) {}

bool StatusBatch::Pending::take_some() {
  const size_t start = next_.fetch_add(kClaim, std::memory_order_relaxed);
  if (start >= entries_.size()) return false;
  const size_t end = std::min(entries_.size(), start + kClaim);
  for (size_t i = start; i < end; ++i) {
    Entry& e = entries_[i];
    e.error = ::fstatat(directory_->fd(), e.name.c_str(), &e.status, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  auto& done = done_[start / kClaim];
  done.store(1, std::memory_order_release);
  done.notify_all();
  return true;
}

const StatusBatch::Entry& StatusBatch::Pending::get(size_t i) {
  auto& done = done_[i / kClaim];
  // Unclaimed entries come in order: while the one asked is not taken, the caller takes
  // the next unclaimed ones itself (up to it), or waits for the thread that claimed it.
  while (done.load(std::memory_order_acquire) == 0)
    if (!take_some()) done.wait(0, std::memory_order_acquire);
  return entries_[i];
}

struct StatusBatch::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<Pending> batch;  // the newest; a helper holds the one it works on
  bool closing = false;
  std::vector<std::thread> helpers;

  void help() {
    std::shared_ptr<Pending> seen;
    for (;;) {
      std::shared_ptr<Pending> current;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return closing || batch != seen; });
        if (closing) return;
        current = seen = batch;
      }
      while (current && current->take_some()) {
      }
    }
  }
};

StatusBatch::StatusBatch(size_t threads) : shared_(std::make_unique<Shared>()) {
  for (size_t i = 1; i < threads; ++i) {
    try {
      shared_->helpers.emplace_back([shared = shared_.get()] { shared->help(); });
    } catch (...) {
      break;  // fewer helpers: the caller takes the rest
    }
  }
}

StatusBatch::~StatusBatch() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    shared_->batch.reset();
  }
  shared_->wake.notify_all();
  for (auto& t : shared_->helpers) t.join();
}

std::shared_ptr<StatusBatch::Pending> StatusBatch::start(std::shared_ptr<const FileHandle> directory,
                                                          std::vector<Entry> entries) {
  auto batch = std::make_shared<Pending>(std::move(directory), std::move(entries));
  // A directory of a few names is quicker taken than handed over.
  if (shared_->helpers.empty() || batch->size() <= kClaim) {
    while (batch->take_some()) {
    }
    return batch;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->batch = batch;
  }
  shared_->wake.notify_all();
  return batch;
}

}  // namespace kestrum
