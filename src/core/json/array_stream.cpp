/*
 * Streams one array out of a JSON document read from a descriptor, holding a window of the text
 * rather than all of it. Opening rewinds and follows the key path to the array's '['; next then
 * yields one element's text per call, and after it reports the end, frame gives the document with
 * the array emptied. They share one buffer that fill extends, so use an element's view before
 * calling next again.
 */
#include "json/array_stream.hpp"

#include <unistd.h>

#include <cerrno>

#include "files/admission.hpp"
#include "json/peek.hpp"

namespace kestrum::json {

namespace {

constexpr size_t kReadBytes = 1 << 20;
// No element, and no part of the frame, is larger than this in the documents read so;
// a larger one is refused rather than held.
constexpr size_t kLargestPiece = 64 << 20;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

ArrayStream::ArrayStream(int fd, std::string_view context, std::function<void(std::span<const uint8_t>)> on_bytes)
    : fd_(fd), context_(context), on_bytes_(std::move(on_bytes)), pages_(fd) {}

ArrayStream::~ArrayStream() = default;

// A read error wins over the given problem: the scanners see a failed read as the end of the text
// and would otherwise report invalid JSON.
std::unexpected<KestrumError> ArrayStream::failure(std::string problem) const {
  if (!error_.empty()) return fail(KestrumError::io(context_, error_));
  return fail(KestrumError::serialization(context_, "invalid json: " + problem));
}

// Appends one read to the buffer. False means the end or a read error, and both stick. Growing may
// move the text, so callers keep indexes, not pointers.
bool ArrayStream::fill() {
  if (eof_ || !error_.empty()) return false;
  const size_t old = buffer_.size();
  buffer_.resize(old + kReadBytes);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + old, kReadBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = os_error(errno).text;
      buffer_.resize(old);
      return false;
    }
    buffer_.resize(old + static_cast<size_t>(n));
    if (n == 0) {
      eof_ = true;
      return false;
    }
    read_ += static_cast<uint64_t>(n);
    pages_.read_to(read_);
    if (on_bytes_)
      on_bytes_(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer_.data() + old), static_cast<size_t>(n)));
    return true;
  }
}

size_t ArrayStream::skip_space(size_t at) {
  for (;;) {
    while (at < buffer_.size() && is_space(buffer_[at])) ++at;
    if (at < buffer_.size() || !fill()) return at;
  }
}

// Gives the index just past the value at `at`, which must be inside the buffer. Each read is
// followed by a rescan from the value's start, since the buffer may cut a token: "12" may go on as
// "1234,".
Result<size_t> ArrayStream::value_end(size_t at) {
  for (;;) {
    size_t end = std::string_view::npos;
    const char c = buffer_[at];
    if (c == '{' || c == '[') {
      end = container_end(buffer_, at);
    } else if (c == '"') {
      for (size_t i = at + 1; i < buffer_.size(); ++i) {
        if (buffer_[i] == '\\') {
          // Steps over the escaped character, so an escaped quote does not close the string.
          ++i;
        } else if (buffer_[i] == '"') {
          end = i + 1;
          break;
        }
      }
    } else {
      const size_t stop = buffer_.find_first_of(",}] \t\r\n", at);
      if (stop != std::string::npos)
        end = stop;
      else if (eof_)
        end = buffer_.size();
    }
    if (end != std::string_view::npos) return end;
    if (buffer_.size() - at > kLargestPiece) return failure("a value of more than 64 MiB");
    if (!fill()) return failure("the text ends inside a value");
  }
}

Result<void> ArrayStream::find(const std::vector<std::string>& path) {
  std::string where;
  for (const auto& key : path) where += (where.empty() ? "" : ".") + key;
  const std::string missing = "no array \"" + where + "\" where one was expected";
  size_t i = skip_space(0);
  for (size_t level = 0; level < path.size(); ++level) {
    if (i >= buffer_.size() || buffer_[i] != '{') return failure(missing);
    i = skip_space(i + 1);
    for (;;) {
      if (buffer_.size() > kLargestPiece) return failure(missing);
      if (i >= buffer_.size() || buffer_[i] != '"') return failure(missing);
      auto key_end = value_end(i);
      if (!key_end) return fail(std::move(key_end.error()));
      // The key as written, escapes undecoded: for "ab" at i = 5, key_end is 9 and the length 9 -
      // 5 - 2 = 2.
      const std::string key = buffer_.substr(i + 1, *key_end - i - 2);
      i = skip_space(*key_end);
      if (i >= buffer_.size() || buffer_[i] != ':') return failure(missing);
      i = skip_space(i + 1);
      if (i >= buffer_.size()) return failure(missing);
      if (key == path[level]) break;
      auto end = value_end(i);
      if (!end) return fail(std::move(end.error()));
      i = skip_space(*end);
      if (i < buffer_.size() && buffer_[i] == ',') i = skip_space(i + 1);
    }
  }
  if (i >= buffer_.size() || buffer_[i] != '[') return failure(missing);
  // Nothing is erased before this point, so this is the document from its first byte through '['.
  // It is kept for frame, as next drops that text.
  before_ = buffer_.substr(0, i + 1);
  at_ = i + 1;
  return {};
}

Result<std::unique_ptr<ArrayStream>> ArrayStream::open(int fd, std::vector<std::string> path, std::string_view context,
                                                       std::function<void(std::span<const uint8_t>)> on_bytes) {
  std::unique_ptr<ArrayStream> stream(new ArrayStream(fd, context, std::move(on_bytes)));
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(KestrumError::io(context, os_error(errno).text));
  if (auto found = stream->find(path); !found) return fail(std::move(found.error()));
  return stream;
}

Result<std::optional<std::string_view>> ArrayStream::next() {
  if (done_) return std::optional<std::string_view>();
  // Consumed text is erased only once a full read's worth has gathered, so small elements do not
  // each move the rest of the buffer.
  if (at_ >= kReadBytes) {
    buffer_.erase(0, at_);
    dropped_ += at_;
    at_ = 0;
  }
  size_t i = skip_space(at_);
  bool separated = false;
  if (count_ > 0) {
    if (i < buffer_.size() && buffer_[i] == ',') {
      separated = true;
      i = skip_space(i + 1);
    } else if (i >= buffer_.size() || buffer_[i] != ']') {
      return failure("expected ',' or ']' after element " + std::to_string(count_));
    }
  }
  if (i >= buffer_.size()) return failure("the text ends inside the array");
  if (buffer_[i] == ']') {
    if (separated) return failure("trailing comma in the array");
    done_ = true;
    at_ = i + 1;
    return std::optional<std::string_view>();
  }
  auto end = value_end(i);
  if (!end) return fail(std::move(end.error()));
  at_ = *end;
  // Position in the document, not the buffer: with 1048600 bytes dropped and i = 20 it is 1048620.
  offset_ = dropped_ + i;
  ++count_;
  return std::optional<std::string_view>(std::string_view(buffer_).substr(i, *end - i));
}

Result<std::string> ArrayStream::frame() {
  if (!done_) invariant_failure("a streamed array's frame was asked for before its last element");
  // Reading on to the end also lets on_bytes_ see the rest of the document.
  while (fill()) {
    if (buffer_.size() - at_ > kLargestPiece) return failure("more than 64 MiB after the array");
  }
  if (!error_.empty()) return failure("");
  // at_ is just past the ']', so {"a":[1,2],"b":3} comes back as {"a":[],"b":3}.
  return before_ + "]" + buffer_.substr(at_);
}

}  // namespace kestrum::json
