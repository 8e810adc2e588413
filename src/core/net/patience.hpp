// How long one operation may wait for a remote service, and whether its caller has asked
// it to stop (Ctrl-C). Every wait of the operation (between polls, before retrying a
// busy service, for a response) draws on the same deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "stop.hpp"

namespace kestrum::net {

using kestrum::StopCheck;
using kestrum::StopScope;

class Patience {
 public:
  using Clock = std::chrono::steady_clock;

  // `stop` defaults to the stop check of the call running on this thread.
  explicit Patience(Clock::duration budget, StopCheck stop = {})
      : budget_(budget), end_(Clock::now() + budget), stop_(std::move(stop)) {
    if (!stop_ && StopScope::current()) stop_ = *StopScope::current();
  }

  Clock::duration budget() const { return budget_; }
  Clock::duration remaining() const { return std::max(end_ - Clock::now(), Clock::duration::zero()); }
  bool expired() const { return Clock::now() >= end_; }

  // True once the caller has asked to stop (the check is not asked again after that).
  bool stop_requested() const {
    if (!stopped_ && stop_) stopped_ = stop_();
    return stopped_;
  }

  // Sleeps for `d`, never past the deadline, asking every 50 ms whether to stop; false
  // when asked to stop.
  bool sleep(Clock::duration d) const {
    const auto until = std::min(Clock::now() + d, end_);
    for (;;) {
      if (stop_requested()) return false;
      auto now = Clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
  }

 private:
  Clock::duration budget_;
  Clock::time_point end_;
  StopCheck stop_;
  mutable bool stopped_ = false;
};

}  // namespace kestrum::net
