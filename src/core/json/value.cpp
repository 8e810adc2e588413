/*
 * Parses any JSON value into a tree by recursive descent and writes such a tree back as compact
 * text. The next byte picks the branch, and arrays and objects call read again for their children,
 * sharing the one Reader that holds position, error and remaining depth. Reading keeps duplicate
 * members in document order; find and write both settle on the last one.
 */
#include "json/value.hpp"

#include "codec/float_text.hpp"

#include <map>

namespace kestrum::json {

// The result points into members, so changing that vector can leave it dangling.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

bool Codec<Value>::read(Reader& r, Value& out) {
  // The reset leaves kind at Null, which is all the null branch needs. After a failure, out may
  // hold a partly built value.
  out = Value{};
  int peek = r.parse_whitespace();
  switch (peek) {
    case -1: return r.eof_before_value();
    case 'n': r.eat(); return r.parse_ident("ull");
    case 't':
      r.eat();
      out.kind = Value::Kind::Bool;
      out.boolean = true;
      return r.parse_ident("rue");
    case 'f':
      r.eat();
      out.kind = Value::Kind::Bool;
      return r.parse_ident("alse");
    case '"':
      r.eat();
      out.kind = Value::Kind::String;
      return r.parse_str(out.string);
    case '-':
      r.eat();
      out.kind = Value::Kind::Number;
      return r.parse_integer(false, out.number);
    case '[':
      out.kind = Value::Kind::Array;
      return read_seq(r, "a sequence", [&] {
        out.items.emplace_back();
        return read(r, out.items.back());
      });
    case '{': {
      if (!r.enter_nested()) return false;
      r.eat();
      out.kind = Value::Kind::Object;
      bool first = true;
      // Once enter_nested has succeeded, failures break out instead of returning, so that
      // leave_nested gives the depth level back.
      bool ok = true;
      for (;;) {
        bool has;
        if (!r.has_next_key(first, has)) {
          ok = false;
          break;
        }
        if (!has) break;
        r.eat();
        std::string key;
        if (!r.parse_str(key) || !r.parse_object_colon()) {
          ok = false;
          break;
        }
        out.members.emplace_back(std::move(key), Value{});
        if (!read(r, out.members.back().second)) {
          ok = false;
          break;
        }
      }
      r.leave_nested();
      return ok && r.end_map();
    }
    // Unlike '-', a leading digit is not eaten, because parse_integer has to read it as part of
    // the number.
    default:
      if (peek >= '0' && peek <= '9') {
        out.kind = Value::Kind::Number;
        return r.parse_integer(true, out.number);
      }
      return r.no_value();
  }
}

void Codec<Value>::write(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: write_null(out); return;
    case Value::Kind::Bool: write_bool(out, v.boolean); return;
    case Value::Kind::String: write_string(out, v.string); return;
    case Value::Kind::Number:
      switch (v.number.kind) {
        case Number::Kind::Unsigned: write_unsigned(out, v.number.u); return;
        case Number::Kind::Signed: out += std::to_string(v.number.i); return;
        case Number::Kind::Float: out += codec::float_json_text(v.number.f); return;
      }
      return;
    case Value::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write(out, v.items[i]);
      }
      out += ']';
      return;
    case Value::Kind::Object: {
      // The keys are views into v.members, so nothing is copied. Members b=1, a=2, b=3 come out as
      // {"a":2,"b":3}.
      std::map<std::string_view, const Value*> sorted;  // later duplicates replace earlier ones
      for (const auto& [key, value] : v.members) sorted[key] = &value;
      out += '{';
      bool first = true;
      for (const auto& [key, value] : sorted) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write(out, *value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace kestrum::json
