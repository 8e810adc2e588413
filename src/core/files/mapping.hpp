// Reading a file through a read-only mapping, without the crash that mapping usually
// brings: a file truncated by another process while its mapped pages are read raises
// SIGBUS, which would kill the host process. Reads of a mapped window run inside a guard:
// a SIGBUS at an address inside the window (on the thread that holds the guard) ends the
// guarded work early and reports it, and every other SIGBUS goes on to whatever handler
// was there before (Python's faulthandler, the default action).
#pragma once

#include <setjmp.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "files/admission.hpp"

namespace kestrum {

// A read-only mapping of [offset, offset + size) of a file, unmapped when dropped.
class Mapping {
 public:
  // `offset` must be a multiple of the page size.
  static OsResult<Mapping> map(const FileHandle& file, uint64_t offset, size_t size);
  Mapping(Mapping&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping();
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  Mapping(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  size_t size_;
};

namespace detail {

struct BusGuard {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  sigjmp_buf resume;
  volatile sig_atomic_t active = 0;
};

// This thread's guard (touched before the handler may need it).
BusGuard& bus_guard();
// Makes sure the SIGBUS handler is installed and first in line (installed once; put back
// in front, keeping whatever displaced it as the next in line, when another handler was
// installed since: Python's faulthandler.enable() does that).
void arm_bus_handler();

}  // namespace detail

// Runs `work`, which reads [begin, begin + size) of a mapping, and returns true; or
// false when a read there raised SIGBUS (the file is shorter than the mapping: it was
// truncated). `work` must own nothing that needs destroying (it may be abandoned half
// way): plain C hashing over the mapped bytes.
template <class Work>
bool guarded_read(const uint8_t* begin, size_t size, Work&& work) {
  detail::arm_bus_handler();
  detail::BusGuard& guard = detail::bus_guard();
  guard.begin = begin;
  guard.end = begin + size;
  if (sigsetjmp(guard.resume, 1) != 0) {
    guard.active = 0;
    return false;
  }
  guard.active = 1;
  work();
  guard.active = 0;
  return true;
}

}  // namespace kestrum
