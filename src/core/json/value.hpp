// A generic JSON value, for documents whose shape is only known after looking inside
// (lineage envelopes of any kind) and for values written with sorted keys.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/fields.hpp"
#include "json/reader.hpp"

namespace kestrum::json {

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Declared here and defaulted below the class: a Value holds Values, so its special
  // members may only be instantiated once it is complete.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind = Kind::Null;
  bool boolean = false;
  Number number{Number::Kind::Unsigned};
  std::string string;
  std::vector<Value> items;
  // In document order; a key given twice keeps its last value, as lookups see it.
  std::vector<std::pair<std::string, Value>> members;

  static Value text(std::string s);
  static Value unsigned_number(uint64_t n);
  static Value flag(bool b);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<std::pair<std::string, Value>> members);

  bool is_object() const { return kind == Kind::Object; }
  // The member's value (its last occurrence), or null.
  const Value* find(std::string_view key) const;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

inline Value Value::text(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.string = std::move(s);
  return v;
}
inline Value Value::unsigned_number(uint64_t n) {
  Value v;
  v.kind = Kind::Number;
  v.number = Number{Number::Kind::Unsigned, n, 0, 0};
  return v;
}
inline Value Value::flag(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
inline Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}
inline Value Value::object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind = Kind::Object;
  v.members = std::move(members);
  return v;
}


template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out);
  // Compact, with object keys sorted by their bytes (one entry per key).
  static void write(std::string& out, const Value& v);
};


}  // namespace kestrum::json
