/*
 * Turns the text of a PKCS#11 URI into a TokenUri, refusing what it does not recognise instead of
 * skipping it. parse_token_uri walks the attributes left to right, splits each at its first '=',
 * percent-decodes the value and moves it into the field its name selects; whether a key was named
 * is tested after the walk. is_token_uri looks at the scheme alone, so a text it accepts may still
 * be refused by the parser.
 */
#include "keys/pkcs11/uri.hpp"

#include <charconv>

#include "codec/debug_text.hpp"

namespace kestrum::keys::pkcs11 {

namespace {

constexpr std::string_view kContext = "read PKCS#11 URI";
constexpr std::string_view kScheme = "pkcs11:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives nullopt when a '%' is not followed by two hex digits: "%4" and "%zz" fail, while "a%20b"
// gives "a b". A '+' stays a '+', and "%00" puts a zero byte in the string, so the result is bytes
// and not always printable text.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

bool is_token_uri(std::string_view text) {
  if (text.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if ((text[i] | 0x20) != kScheme[i]) return false;  // the scheme in either case
  return true;
}

Result<TokenUri> parse_token_uri(std::string_view text) {
  TokenUri uri;
  uri.text = std::string(text);
  const std::string shown = codec::display_name(text);
  auto refuse = [&](const std::string& why) {
    return fail(KestrumError::validation(kContext, shown + ": " + why));
  };
  if (!is_token_uri(text)) return refuse("not a PKCS#11 URI (pkcs11:...)");
  std::string_view rest = text.substr(kScheme.size());
  // Path attributes are separated by ';' and query attributes (after '?') by '&'; either
  // kind is taken in either place, as URIs are often written by hand.
  size_t start = 0;
  // A trailing separator leaves start equal to the size, which yields one empty item and the break
  // below; without one, start ends one past the size and the loop stops. Empty items in between,
  // as in "a=1;;b=2", are skipped.
  while (start <= rest.size()) {
    size_t end = rest.find_first_of(";?&", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view item = rest.substr(start, end - start);
    start = end + 1;
    if (item.empty()) {
      if (end == rest.size()) break;
      continue;
    }
    size_t equals = item.find('=');
    if (equals == std::string_view::npos) return refuse("attribute '" + std::string(item) + "' has no value");
    std::string name(item.substr(0, equals));
    auto value = percent_decoded(item.substr(equals + 1));
    if (!value) return refuse("bad percent-encoding in attribute " + name);
    if (name == "pin-value")  // the URI is not shown: it holds the PIN
      return fail(KestrumError::validation(kContext, "the PKCS#11 URI given holds a PIN (pin-value); a PIN is never "
                                                     "given in the URI: use pin-source=file:PATH or set "
                                                     "KESTRUM_PKCS11_PIN"));
    std::optional<std::string>* slot = nullptr;
    if (name == "token") slot = &uri.token;
    else if (name == "manufacturer") slot = &uri.manufacturer;
    else if (name == "serial") slot = &uri.serial;
    else if (name == "model") slot = &uri.model;
    else if (name == "object") slot = &uri.object;
    else if (name == "id") slot = &uri.id;
    else if (name == "module-path") slot = &uri.module_path;
    else if (name == "pin-source") slot = &uri.pin_source;
    if (name == "slot-id") {
      if (uri.slot_id) return refuse("attribute slot-id is given twice");
      unsigned long id = 0;
      // from_chars stops at the first character that is not a digit, so ptr must have reached the
      // end: "3" gives 3, "3x" is refused, and a number too large for unsigned long sets ec.
      auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), id);
      if (ec != std::errc() || ptr != value->data() + value->size() || value->empty())
        return refuse("slot-id must be a number");
      uri.slot_id = id;
      continue;
    }
    if (name == "type") {
      if (*value != "private") return refuse("type=" + *value + " names no signing key; a signing key is type=private");
      continue;
    }
    // slot is null here only when the name matched nothing above.
    if (!slot) return refuse("unknown attribute " + codec::display_name(name));
    if (*slot) return refuse("attribute " + name + " is given twice");
    *slot = std::move(*value);
  }
  if (!uri.object && !uri.id) return refuse("name the key: object=LABEL (or id=...)");
  if (uri.module_path && uri.module_path->empty()) return refuse("module-path is empty");
  return uri;
}

}  // namespace kestrum::keys::pkcs11
