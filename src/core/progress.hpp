// How far long work has come, for a progress bar another thread draws: bytes of file
// content hashed and files finished. The counters in effect on a thread are the ones
// its caller entered last (`enter`, left again with `leave`); the helper threads of a
// call report into their calling thread's counters (see Workers). Reading files,
// hashing them and describing them report; nothing else does.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrum {

struct ProgressCounters {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> files{0};
};

class Progress {
 public:
  // The counters work on this thread reports into, or null.
  static ProgressCounters* current() {
    if (inherited_) return inherited_;
    return entered_.empty() ? nullptr : entered_.back().get();
  }

  // Work on this thread reports into `counters` from now until they are left.
  static void enter(std::shared_ptr<ProgressCounters> counters) { entered_.push_back(std::move(counters)); }
  // Stops reporting into `counters` (the latest entry of them).
  static void leave(const ProgressCounters* counters) {
    auto it = std::find_if(entered_.rbegin(), entered_.rend(), [&](const auto& c) { return c.get() == counters; });
    if (it != entered_.rend()) entered_.erase(std::next(it).base());
  }

  // A helper thread of a call reports into its caller's counters while this lives.
  class Inherit {
   public:
    explicit Inherit(ProgressCounters* counters) : previous_(inherited_) { inherited_ = counters; }
    ~Inherit() { inherited_ = previous_; }
    Inherit(const Inherit&) = delete;
    Inherit& operator=(const Inherit&) = delete;

   private:
    ProgressCounters* previous_;
  };

  static void bytes_done(uint64_t n) {
    if (auto* c = current()) c->bytes.fetch_add(n, std::memory_order_relaxed);
  }
  static void file_done() {
    if (auto* c = current()) c->files.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  static inline thread_local std::vector<std::shared_ptr<ProgressCounters>> entered_;
  static inline thread_local ProgressCounters* inherited_ = nullptr;
};

}  // namespace kestrum
