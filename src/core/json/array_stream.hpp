// Reading a JSON document that is mostly one large array (a listing's entries, a file
// state's files, a bundle's source files) from a file, holding one element at a time:
// the text before the array's '[' and after its ']' (the document's frame, which the
// caller reads as its record with the array empty), and each element's text in turn,
// which the caller reads as its element record. Every byte of the file is also handed,
// in order, to whoever hashes it. Reading the frame and the elements so is reading the
// whole text: the same keys, the same values, duplicate members refused in the frame;
// only the positions in messages are the element's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "files/passing_pages.hpp"

namespace kestrum::json {

class ArrayStream {
 public:
  // Opens `fd` (read from its start) and reads up to the '[' of the array reached by the
  // member names `path` from the top-level object ({"a": {"b": [...]}} for {"a", "b"}).
  // `on_bytes` sees every byte read. Failures are Serialization errors under `context`:
  // a document that is not JSON where it was read, or that has no such array.
  static Result<std::unique_ptr<ArrayStream>> open(int fd, std::vector<std::string> path, std::string_view context,
                                                   std::function<void(std::span<const uint8_t>)> on_bytes = {});
  ~ArrayStream();

  // The next element's text (valid until the next call), or nothing after the last.
  Result<std::optional<std::string_view>> next();
  // Once every element was read: the document's text with the array empty ("[]"),
  // what its record reads; the rest of the file is read (and handed on) to its end.
  Result<std::string> frame();
  // How many elements were read.
  uint64_t count() const { return count_; }
  // Where in the file the element `next` gave last begins.
  uint64_t offset() const { return offset_; }

 private:
  ArrayStream(int fd, std::string_view context, std::function<void(std::span<const uint8_t>)> on_bytes);
  bool fill();                 // reads more into the buffer; false at the end of the file
  Result<void> find(const std::vector<std::string>& path);
  Result<size_t> value_end(size_t at);  // in the buffer, reading more as needed
  std::unexpected<KestrumError> failure(std::string problem) const;
  size_t skip_space(size_t at);

  int fd_;
  std::string context_;
  std::function<void(std::span<const uint8_t>)> on_bytes_;
  std::string buffer_;   // read, not yet consumed
  size_t at_ = 0;        // the next byte to consume in buffer_
  bool eof_ = false;
  std::string before_;   // the frame up to and with the '['
  bool done_ = false;    // the ']' was read
  uint64_t count_ = 0;
  uint64_t dropped_ = 0;  // bytes of the file dropped from the front of buffer_
  uint64_t offset_ = 0;
  std::string error_;    // a read failure
  PassingPages pages_;   // a document of gigabytes leaves no pages behind it
  uint64_t read_ = 0;    // bytes read from the file
};

}  // namespace kestrum::json
