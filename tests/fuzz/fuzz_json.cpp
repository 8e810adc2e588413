// The strict reader on arbitrary text: it never crashes, what it accepts it writes back
// canonically and reads again to the same canonical text, and the member peek accepts
// every text the generic reader accepts.
#include "fuzz_check.hpp"
#include "json/peek.hpp"
#include "json/value.hpp"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  auto value = json::parse<json::Value>(text);
  auto peek = json::peek_member(text, "envelope_type");
  if (!value) return 0;
  KESTRUM_FUZZ_CHECK(peek.has_value());
  std::string canonical = json::to_json(*value);
  auto again = json::parse<json::Value>(canonical);
  KESTRUM_FUZZ_CHECK(again.has_value());
  KESTRUM_FUZZ_CHECK(json::to_json(*again) == canonical);
  return 0;
}
