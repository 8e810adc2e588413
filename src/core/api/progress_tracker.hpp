// The members of the module's progress class, Progress: counters of file hashing that
// another thread reads while the work runs. Entering an instance (a `with` block) makes
// the file functions called on that thread report into it.
#pragma once

#include <cstdint>
#include <memory>

#include "progress.hpp"

namespace kestrum::api {

// A method result meaning "the object the method was called on".
struct SameObject {};
// An argument the method accepts and does not use.
struct UnusedValue {};

namespace progress {

struct Tracker {
  std::shared_ptr<ProgressCounters> counters = std::make_shared<ProgressCounters>();
};

std::unique_ptr<Tracker> create();
uint64_t bytes_done(const Tracker& tracker);
uint64_t files_done(const Tracker& tracker);
SameObject enter(Tracker& tracker);
// Never suppresses the exception that ends the block.
bool exit(Tracker& tracker, UnusedValue type, UnusedValue value, UnusedValue traceback);

}  // namespace progress
}  // namespace kestrum::api
