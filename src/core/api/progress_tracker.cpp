/*
 * Ties a tracker's shared counters to the calling thread between enter and exit, while the getters
 * may read them from another thread.
 */
#include "api/progress_tracker.hpp"

namespace kestrum::api::progress {

std::unique_ptr<Tracker> create() {
  return std::make_unique<Tracker>();
}

uint64_t bytes_done(const Tracker& tracker) {
  // Relaxed suffices: the count is read alone and orders no other data.
  return tracker.counters->bytes.load(std::memory_order_relaxed);
}

uint64_t files_done(const Tracker& tracker) {
  return tracker.counters->files.load(std::memory_order_relaxed);
}

SameObject enter(Tracker& tracker) {
  Progress::enter(tracker.counters);
  return {};
}

bool exit(Tracker& tracker, UnusedValue, UnusedValue, UnusedValue) {
  Progress::leave(tracker.counters.get());
  return false;
}

}  // namespace kestrum::api::progress
