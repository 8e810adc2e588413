// The decoders of outside text: hex, base58, RFC 3339 times, UTF-8, URLs and the
// endpoint policy, no_proxy lists, HTTP replies, key texts, listing refs. No crash,
// decoded bytes encode back, a URL's request form reads as the same host, a reply reads
// the same however it is cut into pieces, and a listing ref names one line only.
#include <cctype>

#include "codec/base58.hpp"
#include "codec/hex.hpp"
#include "codec/rfc3339.hpp"
#include "codec/unicode.hpp"
#include "codec/utf8.hpp"
#include "fuzz_check.hpp"
#include "keys/key_file.hpp"
#include "net/http_message.hpp"
#include "net/proxy.hpp"
#include "net/url_policy.hpp"
#include "release/listing.hpp"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  if (auto bytes = codec::hex_decode(text)) KESTRUM_FUZZ_CHECK(codec::hex_encode(*bytes) == codec::ascii_lower(text));
  (void)codec::parse_hash32_hex(text);
  (void)codec::hex_decode_exact<32>(text);
  if (auto bytes = codec::base58_decode(text, 128)) {
    auto again = codec::base58_decode(codec::base58_encode(*bytes), 128);
    KESTRUM_FUZZ_CHECK(again && *again == *bytes);
  }
  (void)codec::is_rfc3339(text);
  {
    crypto::Ed25519Seed seed{};
    (void)keys::signing_key_from_text(text, "fuzz", seed);
  }
  if (auto line = release::line_of_listing_ref(text))
    KESTRUM_FUZZ_CHECK(release::listing_ref(line->dataset_id, line->dataset_version) == text);
  if (codec::is_valid_utf8(text)) (void)codec::trim_white_space(text);
  if (auto url = net::parse_url(text)) {
    (void)net::is_internal_rpc_host(url->host);
    (void)net::is_loopback_host(url->host);
    auto again = net::parse_url(url->request_url);
    KESTRUM_FUZZ_CHECK(again.has_value());
    KESTRUM_FUZZ_CHECK(again->host == url->host && again->port == url->port && again->target == url->target);
  }
  {
    net::ResponseReader whole(1024), pieces(1024);
    whole.feed(text);
    whole.end_of_stream();
    const size_t step = size ? 1 + data[0] % 7 : 1;
    for (size_t at = 0; at < size && pieces.state() == net::ResponseReader::State::NeedMore; at += step)
      pieces.feed(text.substr(at, step));
    pieces.end_of_stream();
    KESTRUM_FUZZ_CHECK(whole.state() == pieces.state() && whole.status() == pieces.status());
    KESTRUM_FUZZ_CHECK(whole.state() != net::ResponseReader::State::Done || whole.body() == pieces.body());
    KESTRUM_FUZZ_CHECK(whole.body().size() <= 1024);
  }
  size_t split = size / 2;
  (void)net::no_proxy_matches(text.substr(0, split), text.substr(split));
  return 0;
}
