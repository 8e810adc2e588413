// The helper threads of one call. Each of up to `count` threads runs `work`; a thread
// that cannot be started is skipped (the threads that run, the calling thread among
// them, share the rest of the work). However the owner leaves (also unwinding),
// `on_leave` runs first, to tell the helpers to stop, and every helper is joined. The
// helpers report progress into the calling thread's counters.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "progress.hpp"

namespace kestrum {

class Workers {
 public:
  template <class Work>
  Workers(size_t count, Work work, std::function<void()> on_leave = {}) : on_leave_(std::move(on_leave)) {
    threads_.reserve(count);
    ProgressCounters* progress = Progress::current();
    for (size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([work, progress] {
          Progress::Inherit inherit(progress);
          work();
        });
      } catch (...) {
        break;
      }
    }
  }
  ~Workers() {
    bool running = false;
    for (auto& t : threads_) running = running || t.joinable();
    if (running && on_leave_) on_leave_();
    join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // How many helpers were started.
  size_t started() const { return threads_.size(); }

  // Waits for every helper to finish its work.
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::function<void()> on_leave_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrum
