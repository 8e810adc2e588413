// Whether the caller of the running operation has asked it to stop (Ctrl-C). The host
// frame installs a check for every call it makes into the core; long work (reading a
// file, waiting for a remote service) asks it between pieces and ends at once when it
// says so. Without a check installed nothing ever stops.
#pragma once

#include <functional>

namespace kestrum {

// Asks the caller whether to stop; true means stop now.
using StopCheck = std::function<bool()>;

// The stop check of the call running on this thread. Only the calling thread asks it:
// worker threads of a call are told to stop by the calling thread.
class StopScope {
 public:
  explicit StopScope(const StopCheck* check) : previous_(current_) { current_ = check; }
  ~StopScope() { current_ = previous_; }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
  static const StopCheck* current() { return current_; }

 private:
  const StopCheck* previous_;
  static inline thread_local const StopCheck* current_ = nullptr;
};

// What an operation that stopped when asked reports (the host raises the exception the
// stop check left instead: KeyboardInterrupt).
inline constexpr const char* kStoppedByCaller = "stopped by the caller";

// Asks the running call's stop check, if there is one.
inline bool stop_requested() {
  const StopCheck* check = StopScope::current();
  return check && *check && (*check)();
}

}  // namespace kestrum
