/*
 * Builds the text of a request and turns the bytes of a reply, cut at arbitrary points, into
 * status, body and retry hint. The caller passes each received piece to feed while the state is
 * NeedMore, and reports a closed connection through end_of_stream. Inside feed, mode_ says what
 * the next byte belongs to: parse_head picks the body framing from the headers, and pending_
 * carries an unfinished head or chunk line over to the next call. Done, Failed and TooLarge are
 * final, so each reply needs a fresh reader.
 */
#include "net/http_message.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "codec/unicode.hpp"

namespace kestrum::net {

namespace {

// Empty text is refused, and so are signs and spaces, which std::stoi and std::stol would accept.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token` (ASCII case ignored).
bool lists_token(std::string_view value, std::string_view token) {
  // Only the value is lowered, so token must be passed in lower case.
  std::string lower = codec::ascii_lower(value);
  size_t at = 0;
  while (at <= lower.size()) {
    size_t comma = lower.find(',', at);
    if (comma == std::string::npos) comma = lower.size();
    if (trim(std::string_view(lower).substr(at, comma - at)) == token) return true;
    at = comma + 1;
  }
  return false;
}

// The line ending at the first LF of `text` (a CR before it dropped), or nothing yet.
std::optional<std::string_view> take_line(std::string_view& text) {
  size_t lf = text.find('\n');
  // No LF leaves text untouched and gives nullopt, which callers can tell from an empty line,
  // returned as an empty view.
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  text.remove_prefix(lf + 1);
  return line;
}

}  // namespace

std::string format_request(std::string_view method, std::string_view target, std::string_view host,
                           const std::vector<HeaderField>& fields, std::string_view body) {
  std::string out;
  out.reserve(256 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  for (const auto& f : fields) out.append(f.name).append(": ").append(f.value).append("\r\n");
  // A POST with an empty body still announces Content-Length: 0, while a CONNECT without a body
  // sends no length.
  if (!body.empty() || method == "POST") out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  value = trim(value);
  if (is_digits(value)) {
    // Ten or more digits are capped before conversion, so std::stol gets at most nine, which fit
    // even a 32-bit long.
    if (value.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  // IMF-fixdate, as every current server writes it: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime gives null on a mismatch, otherwise the first unread character; anything after "GMT"
  // makes the value malformed.
  if (!end || *end) return std::nullopt;
  // Compared in seconds: a far date (year 9999, say) does not fit the clock's
  // nanosecond time points, whose range ends in 2262.
  const time_t when = timegm(&tm);
  if (when == static_cast<time_t>(-1)) return std::nullopt;
  const auto since_epoch = now.time_since_epoch();
  const int64_t now_seconds = std::chrono::ceil<std::chrono::seconds>(since_epoch).count();
  const int64_t exact = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  if (static_cast<int64_t>(when) <= exact) return std::nullopt;
  const int64_t wait = static_cast<int64_t>(when) - now_seconds;
  return std::chrono::seconds(std::clamp<int64_t>(wait, 0, 999999999));
}

ResponseReader::State ResponseReader::fail(std::string text) {
  error_ = std::move(text);
  return state_ = State::Failed;
}

ResponseReader::State ResponseReader::done() {
  return state_ = State::Done;
}

// A piece that would pass the bound is refused whole: with a bound of 10 and 8 bytes held, 2 more
// fit but 3 give TooLarge and leave body_ as it was. Callers run in NeedMore, so getting NeedMore
// back means the piece was stored.
ResponseReader::State ResponseReader::append_body(std::string_view data) {
  if (body_.size() + data.size() > max_body_) return state_ = State::TooLarge;
  body_.append(data);
  return state_;
}

ResponseReader::State ResponseReader::parse_head(std::string_view head) {
  // The shortest line accepted has 12 characters, as "HTTP/1.1 200" does. The length is tested
  // first because the later tests index fixed positions.
  auto status_line = take_line(head);
  // "HTTP/1.x NNN reason"
  if (!status_line || status_line->size() < 12 || status_line->substr(0, 7) != "HTTP/1." ||
      (*status_line)[8] != ' ' || !is_digits(status_line->substr(9, 3)) ||
      (status_line->size() > 12 && (*status_line)[12] != ' '))
    return fail("malformed HTTP status line");
  const bool http10 = (*status_line)[7] == '0';
  status_ = std::stoi(std::string(status_line->substr(9, 3)));
  keep_alive_ = !http10;
  std::optional<uint64_t> length;
  bool chunked = false;
  bool other_coding = false;
  while (auto line = take_line(head)) {
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("malformed HTTP header line");
    std::string name = codec::ascii_lower(line->substr(0, colon));
    std::string_view value = trim(line->substr(colon + 1));
    if (name == "content-length") {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars reports a number beyond 64 bits through ec. A repeated header passes only if it
      // gives the same number.
      if (!is_digits(value) || ec != std::errc() || end != value.data() + value.size() || (length && *length != n))
        return fail("malformed Content-Length");
      length = n;
    } else if (name == "transfer-encoding") {
      std::string lower = codec::ascii_lower(value);
      size_t comma = lower.rfind(',');
      // Only the last coding listed decides the framing: "gzip, chunked" is read as chunks, while
      // "gzip" alone sets other_coding.
      std::string_view last = trim(std::string_view(lower).substr(comma == std::string::npos ? 0 : comma + 1));
      chunked = last == "chunked";
      other_coding = !chunked;
    } else if (name == "connection") {
      if (lists_token(value, "close")) keep_alive_ = false;
      if (http10 && lists_token(value, "keep-alive")) keep_alive_ = true;
    } else if (name == "retry-after") {
      retry_after_ = std::string(value);
    }
  }
  if (status_ >= 100 && status_ < 200) {  // an interim reply: the real one follows
    retry_after_.reset();
    // mode_ is still Head, so feed parses the next head from the bytes that follow. Status 0 also
    // tells connect that no final reply came.
    status_ = 0;
    return state_ = State::NeedMore;
  }
  // Decided before the framing headers count, since what follows a successful CONNECT is the
  // tunnel. A refusal falls through and has its body read as usual.
  if (head_only_ && status_ >= 200 && status_ < 300) return done();
  // These replies have no body even when a Content-Length is present; waiting for one would stall
  // until the deadline.
  if (status_ == 204 || status_ == 304) return done();
  // A reply framed both ways is read differently by different peers on the way (the
  // way replies are smuggled): refused, and its connection not used again.
  if (length && (chunked || other_coding)) return fail("reply has both Content-Length and Transfer-Encoding");
  if (chunked) {
    mode_ = Mode::ChunkSize;
  } else if (other_coding) {
    return fail("unsupported Transfer-Encoding");
  } else if (length) {
    if (*length > max_body_) return state_ = State::TooLarge;
    remaining_ = *length;
    mode_ = Mode::Length;
    // feed ends a Length body only after consuming bytes, so an empty body has to finish here.
    if (remaining_ == 0) return done();
  } else {
    mode_ = Mode::UntilClose;
  }
  return state_;
}

ResponseReader::State ResponseReader::feed(std::string_view data) {
  // Even one byte counts as started, which stops post_json from sending the request again on a new
  // connection.
  if (!data.empty()) received_any_ = true;
  while (state_ == State::NeedMore && !data.empty()) {
    switch (mode_) {
      case Mode::Head: {
        // The head ends at an empty line; look for it across what came before.
        const size_t before = pending_.size();
        pending_.append(data);
        // An ending has at most four bytes, so at most three of them can lie in the earlier data.
        size_t from = before >= 3 ? before - 3 : 0;
        size_t end = pending_.find("\r\n\r\n", from);
        size_t end_len = 4;
        size_t lf_end = pending_.find("\n\n", from);
        // The earlier ending wins, otherwise a CRLF pair inside the body could be taken for the
        // end of a head that uses bare LFs.
        if (lf_end != std::string::npos && (end == std::string::npos || lf_end < end)) {
          end = lf_end;
          end_len = 2;
        }
        if (end == std::string::npos) {
          if (pending_.size() > kMaxHeadBytes) return fail("HTTP response head too large");
          return state_;
        }
        std::string head = pending_.substr(0, end + end_len);
        // With 10 bytes held before and a four-byte ending at 8, the head ends at 12, so 2 bytes
        // of data belonged to it and the rest is body.
        data = data.substr(end + end_len - before);
        pending_.clear();
        if (parse_head(head) != State::NeedMore) break;
        continue;
      }
      case Mode::Length: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
        if (append_body(data.substr(0, take)) != State::NeedMore) return state_;
        data.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) done();
        break;
      }
      case Mode::UntilClose:
        // Only end_of_stream can complete this mode; here the state changes only if the bound is
        // passed.
        append_body(data);
        data = {};
        break;
      // These modes read whole lines. "5", "hello", an empty line, "0" and an empty line pass
      // through ChunkSize, ChunkData, ChunkDataEnd, ChunkSize and Trailers to Done.
      case Mode::ChunkSize:
      case Mode::ChunkDataEnd:
      case Mode::Trailers: {
        size_t lf = data.find('\n');
        if (lf == std::string_view::npos) {
          pending_.append(data);
          if (pending_.size() > kMaxHeadBytes) return fail("malformed chunked reply");
          return state_;
        }
        pending_.append(data.substr(0, lf + 1));
        data.remove_prefix(lf + 1);
        // line points into pending_, which therefore may be cleared only after the line has been
        // judged.
        std::string_view line = pending_;
        line = take_line(line).value_or(std::string_view());
        if (mode_ == Mode::ChunkDataEnd) {
          if (!line.empty()) return fail("malformed chunked reply");
          mode_ = Mode::ChunkSize;
        } else if (mode_ == Mode::Trailers) {
          if (line.empty()) done();
        } else {
          // An extension after the semicolon is ignored: "1a;x=y" announces 26 bytes.
          std::string_view size_text = trim(line.substr(0, line.find(';')));
          uint64_t n = 0;
          auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
          if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size())
            return fail("malformed chunked reply");
          // Compared with the room left, so a huge n cannot overflow a sum: with a bound of 100
          // and 60 bytes held, size "29" (41) is refused before its data arrives.
          if (n > max_body_ - std::min(max_body_, body_.size())) return state_ = State::TooLarge;
          remaining_ = n;
          mode_ = n == 0 ? Mode::Trailers : Mode::ChunkData;
        }
        pending_.clear();
        break;
      }
      case Mode::ChunkData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
        if (append_body(data.substr(0, take)) != State::NeedMore) return state_;
        data.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ == 0) mode_ = Mode::ChunkDataEnd;
        break;
      }
    }
  }
  // Bytes beyond the reply make reusable false, since the next request on this connection would
  // take them for its answer.
  if (state_ == State::Done && !data.empty()) leftover_.append(data);
  return state_;
}

ResponseReader::State ResponseReader::end_of_stream() {
  if (state_ != State::NeedMore) return state_;
  // Without a length or chunks, the close itself marks the end of the body; in the other modes it
  // cuts the reply short.
  if (mode_ == Mode::UntilClose) return done();
  if (!received_any_) return fail("connection closed before any reply");
  return fail("connection closed before the reply was complete");
}

}  // namespace kestrum::net
