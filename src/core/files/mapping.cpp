#include "files/mapping.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace kestrum {

OsResult<Mapping> Mapping::map(const FileHandle& file, uint64_t offset, size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd(), static_cast<off_t>(offset));
  if (data == MAP_FAILED) return std::unexpected(os_error(errno));
  ::madvise(data, size, MADV_SEQUENTIAL);
  return Mapping(static_cast<const uint8_t*>(data), size);
}

Mapping::~Mapping() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

namespace detail {

namespace {

std::mutex install_mutex;
// The handler before ours, called for every SIGBUS that is not a guarded read.
struct sigaction next_in_line {};
thread_local BusGuard guard;
// Set while this thread passes a SIGBUS on, so that a handler that passes it back to
// us (Python's faulthandler re-raises into the handler it displaced) ends in the
// default action instead of a loop.
thread_local volatile sig_atomic_t passing_on = 0;

void on_bus_error(int signal, siginfo_t* info, void* context) {
  const auto* address = static_cast<const uint8_t*>(info->si_addr);
  BusGuard& g = guard;
  if (g.active && address >= g.begin && address < g.end) siglongjmp(g.resume, 1);
  const bool info_handler = next_in_line.sa_flags & SA_SIGINFO;
  const bool none_next = info_handler ? next_in_line.sa_sigaction == on_bus_error
                                      : next_in_line.sa_handler == SIG_DFL || next_in_line.sa_handler == SIG_IGN;
  if (passing_on || none_next) {
    // What SIGBUS does by default: the process ends (a bus error cannot be ignored).
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  passing_on = 1;
  if (info_handler) next_in_line.sa_sigaction(signal, info, context);
  else next_in_line.sa_handler(signal);
  passing_on = 0;
}

}  // namespace

BusGuard& bus_guard() {
  return guard;
}

void arm_bus_handler() {
  struct sigaction current;
  if (::sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
      current.sa_sigaction == on_bus_error)
    return;
  std::lock_guard lock(install_mutex);
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_bus_error) return;
  struct sigaction ours {};
  ours.sa_sigaction = on_bus_error;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  next_in_line = current;
  ::sigaction(SIGBUS, &ours, nullptr);
}

}  // namespace detail

}  // namespace kestrum
