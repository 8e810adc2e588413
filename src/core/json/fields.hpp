// Record descriptions: each record lists its fields once (JSON name, member, and
// whether the field is required, optional or a list that may be left out), and the
// generic code below derives reading, writing and the canonical form from that list.
//
//   struct VerifiedRange {
//     uint64_t start = 0;
//     uint64_t end = 0;
//     static constexpr std::string_view json_name = "VerifiedRange";
//     static constexpr auto json_fields() {
//       return std::tuple{json::field("start", &VerifiedRange::start),
//                         json::field("end", &VerifiedRange::end)};
//     }
//   };
//
// Reading accepts the object form (any key order, undeclared keys validated and
// ignored, duplicate keys refused) and the array form (field values in declaration
// order). Writing is compact, in declaration order, with absent optionals as null (or
// left out, for fields declared with field_omitted_when_absent).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kestrum::json {

enum class Presence {
  Required,      // must be present (a std::optional member may still be null)
  Optional,      // std::optional member: may be missing or null
  DefaultEmpty,  // list that may be missing, meaning empty
  Omitted,       // std::optional member: may be missing or null, and is left out when absent
};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Presence presence;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member, is_optional_v<M> ? Presence::Optional : Presence::Required};
}

// A list field that may be left out of the input, meaning empty.
template <class R, class T>
constexpr Field<R, std::vector<T>> field_default_empty(std::string_view name, std::vector<T> R::*member) {
  return {name, member, Presence::DefaultEmpty};
}

// An optional field that is written only when present: for formats that have no null
// (a digest set), and for fields added to a signed record, whose earlier signatures
// cover the record without them.
template <class R, class T>
constexpr Field<R, std::optional<T>> field_omitted_when_absent(std::string_view name, std::optional<T> R::*member) {
  return {name, member, Presence::Omitted};
}

// A field name given as a template argument, for records that take their fields from
// another record's description.
template <size_t N>
struct FieldName {
  char text[N]{};
  constexpr FieldName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

// The field descriptions `Fields()` returns, and their names.
template <auto Fields>
struct FieldTable {
  static constexpr auto all = Fields();
  static constexpr size_t size = std::tuple_size_v<std::remove_const_t<decltype(all)>>;
  template <size_t... I>
  static constexpr std::array<std::string_view, size> names_of(std::index_sequence<I...>) {
    return {std::get<I>(all).name...};
  }
  static constexpr auto names = names_of(std::make_index_sequence<size>{});
  static constexpr size_t index_of(std::string_view name) {
    for (size_t i = 0; i < size; ++i)
      if (names[i] == name) return i;
    return size;
  }
  template <size_t Count, std::array<size_t, Count> Index, size_t... I>
  static constexpr auto select(std::index_sequence<I...>) {
    return std::tuple{std::get<Index[I]>(all)...};
  }
};

template <auto Fields, FieldName... Names>
constexpr std::array<size_t, sizeof...(Names)> named_indices() {
  using T = FieldTable<Fields>;
  std::array<size_t, sizeof...(Names)> index{T::index_of(Names.view())...};
  for (size_t i : index)
    if (i == T::size) throw "a named field is not in the description";  // fails the constant evaluation
  return index;
}

template <auto Fields, FieldName... Names>
constexpr size_t kept_count() {
  using T = FieldTable<Fields>;
  size_t n = 0;
  for (auto name : T::names) n += ((name != Names.view()) && ...);
  return n;
}

template <auto Fields, FieldName... Names>
constexpr std::array<size_t, kept_count<Fields, Names...>()> kept_indices() {
  using T = FieldTable<Fields>;
  std::array<size_t, kept_count<Fields, Names...>()> index{};
  size_t n = 0;
  for (size_t i = 0; i < T::size; ++i)
    if (((T::names[i] != Names.view()) && ...)) index[n++] = i;
  return index;
}

}  // namespace detail

// The fields of the description `Fields()` that `Names` lists, in the order of `Names`:
// a record made of another record's fields (or of several records' fields joined into
// one description) declares only their order, never the fields again.
template <auto Fields, FieldName... Names>
constexpr auto fields_named() {
  constexpr auto index = detail::named_indices<Fields, Names...>();
  return detail::FieldTable<Fields>::template select<index.size(), index>(std::make_index_sequence<index.size()>{});
}

// The fields of the description `Fields()` except those `Names` lists, in their order.
template <auto Fields, FieldName... Names>
constexpr auto fields_without() {
  constexpr auto index = detail::kept_indices<Fields, Names...>();
  return detail::FieldTable<Fields>::template select<index.size(), index>(std::make_index_sequence<index.size()>{});
}

template <class T>
concept Record = requires {
  T::json_fields();
  { T::json_name } -> std::convertible_to<std::string_view>;
};

// Records a caller writes to ask for something (options, requests) refuse keys they do
// not declare: a misspelt option would otherwise be ignored without a word. They say so
// with `static constexpr bool json_refuses_unknown_keys = true;`. Documents of the
// system's formats ignore undeclared keys, as their readers always have.
template <class T>
concept RefusesUnknownKeys = requires {
  requires T::json_refuses_unknown_keys;
};

// How one type is read and written. Specialised for strings, unsigned integers,
// booleans, optionals, lists and records.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(std::string& out, bool v) { write_bool(out, v); }
};

template <class T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static constexpr std::string_view type_name() {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    return "u64";
  }
  static bool read(Reader& r, T& out) {
    uint64_t v;
    if (!r.read_unsigned(v, static_cast<uint64_t>(static_cast<T>(-1)), type_name())) return false;
    out = static_cast<T>(v);
    return true;
  }
  static void write(std::string& out, T v) { write_unsigned(out, v); }
};

template <>
struct Codec<int64_t> {
  static bool read(Reader& r, int64_t& out) { return r.read_signed(out, "i64"); }
  static void write(std::string& out, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
};

// Enumerations written as the name of their value. Specialise with
//   static constexpr std::array<std::string_view, N> names = {...};  // by value
template <class E>
struct EnumNames;

template <class E>
requires std::is_enum_v<E> && requires {
  EnumNames<E>::names;
}
struct Codec<E> {
  static bool read(Reader& r, E& out) {
    size_t index = 0;
    if (!r.read_variant(EnumNames<E>::names.data(), EnumNames<E>::names.size(), index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(std::string& out, E v) { write_string(out, EnumNames<E>::names[static_cast<size_t>(v)]); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.parse_whitespace() == 'n') {
      r.eat();
      out.reset();
      return r.parse_ident("ull");
    }
    T value{};
    if (!Codec<T>::read(r, value)) return false;
    out = std::move(value);
    return true;
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      write_null(out);
    }
  }
};

// Reads a bracketed list, one element at a time through `element`.
template <class F>
bool read_seq(Reader& r, std::string_view expected, F&& element) {
  int peek = r.parse_whitespace();
  if (peek == -1) return r.eof_before_value();
  bool ok;
  if (peek == '[') {
    if (!r.enter_nested()) return false;
    r.eat();
    ok = true;
    bool first = true;
    for (;;) {
      bool has;
      if (!r.has_next_element(first, has)) {
        ok = false;
        break;
      }
      if (!has) break;
      if (!element()) {
        ok = false;
        break;
      }
    }
    r.leave_nested();
    if (ok) {
      ok = r.end_seq();
    } else {
      auto saved = r.save_error();
      r.end_seq();
      r.restore_error(std::move(saved));
    }
  } else {
    ok = r.peek_invalid_type(expected);
  }
  if (!ok) r.fix_position();
  return ok;
}

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    out.clear();
    return read_seq(r, "a sequence", [&] {
      out.emplace_back();
      if constexpr (std::is_same_v<T, uint8_t>) {
        if (r.try_plain_byte(out.back())) return true;
      }
      return Codec<T>::read(r, out.back());
    });
  }
  static void write(std::string& out, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      write_byte_array(out, v.data(), v.size());
    } else {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        Codec<T>::write(out, v[i]);
      }
      out += ']';
    }
  }
};

// Fixed-size byte arrays, as JSON arrays of exactly N numbers.
template <size_t N>
struct Codec<std::array<uint8_t, N>> {
  static bool read(Reader& r, std::array<uint8_t, N>& out) {
    size_t count = 0;
    bool ok = read_seq(r, expecting(), [&] {
      if (count == N) return r.trailing_element();
      return Codec<uint8_t>::read(r, out[count++]);
    });
    if (ok && count != N) {
      r.invalid_length(count, expecting());
      r.fix_position();
      return false;
    }
    return ok;
  }
  static void write(std::string& out, const std::array<uint8_t, N>& v) { write_byte_array(out, v.data(), N); }
  static std::string expecting() { return "an array of length " + std::to_string(N); }
};

template <Record R>
struct Codec<R> {
  using Fields = decltype(R::json_fields());
  static constexpr size_t N = std::tuple_size_v<Fields>;
  static constexpr Fields fields = R::json_fields();
  using Indices = std::make_index_sequence<N>;

  static std::string expecting() { return "struct " + std::string(R::json_name); }

  static bool read(Reader& r, R& out) {
    int peek = r.parse_whitespace();
    if (peek == -1) return r.eof_before_value();
    bool ok;
    if (peek == '[' || peek == '{') {
      if (!r.enter_nested()) return false;
      r.eat();
      ok = peek == '[' ? read_array_form(r, out, Indices{}) : read_object_form(r, out, Indices{});
      r.leave_nested();
      if (ok) {
        ok = peek == '[' ? r.end_seq() : r.end_map();
      } else {
        // The closing bracket is still consumed when it is there, which places the
        // position of a missing or duplicate field after the record.
        auto saved = r.save_error();
        if (peek == '[') {
          r.end_seq();
        } else {
          r.end_map();
        }
        r.restore_error(std::move(saved));
      }
    } else {
      ok = r.peek_invalid_type(expecting());
    }
    if (!ok) r.fix_position();
    return ok;
  }

  static void write(std::string& out, const R& v) { write_fields(out, v, Indices{}); }

 private:
  template <size_t I>
  static bool read_field(Reader& r, R& out) {
    constexpr auto f = std::get<I>(fields);
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    return Codec<M>::read(r, out.*(f.member));
  }

  template <size_t... I>
  static bool read_object_form(Reader& r, R& out, std::index_sequence<I...>) {
    std::array<bool, N> seen{};
    bool first = true;
    std::string key;
    for (;;) {
      bool has;
      if (!r.has_next_key(first, has)) return false;
      if (!has) break;
      r.eat();
      if (!r.parse_str(key)) return false;
      size_t index = N;
      ((index == N && std::get<I>(fields).name == key ? (index = I) : 0), ...);
      if (index == N) {
        if constexpr (RefusesUnknownKeys<R>) {
          static constexpr auto names = detail::FieldTable<&R::json_fields>::names;
          return r.unknown_field(key, names.data(), names.size());
        }
        if (!r.parse_object_colon() || !r.ignore_value()) return false;
        continue;
      }
      if (seen[index]) {
        std::string_view name;
        ((I == index ? (name = std::get<I>(fields).name, 0) : 0), ...);
        return r.duplicate_field(name);
      }
      if (!r.parse_object_colon()) return false;
      bool ok = true;
      ((I == index ? (ok = read_field<I>(r, out)) : false), ...);
      if (!ok) return false;
      seen[index] = true;
    }
    bool ok = true;
    ((ok = ok && fill_missing<I>(r, out, seen[I])), ...);
    return ok;
  }

  template <size_t I>
  static bool fill_missing(Reader& r, R& out, bool seen) {
    if (seen) return true;
    constexpr auto f = std::get<I>(fields);
    if (f.presence == Presence::Required) return r.missing_field(f.name);
    out.*(f.member) = {};
    return true;
  }

  template <size_t... I>
  static bool read_array_form(Reader& r, R& out, std::index_sequence<I...>) {
    bool first = true;
    bool ok = true;
    ((ok = ok && read_array_element<I>(r, out, first)), ...);
    return ok;
  }

  template <size_t I>
  static bool read_array_element(Reader& r, R& out, bool& first) {
    bool has;
    if (!r.has_next_element(first, has)) return false;
    constexpr auto f = std::get<I>(fields);
    if (has) return read_field<I>(r, out);
    if (f.presence == Presence::DefaultEmpty) {
      out.*(f.member) = {};
      return true;
    }
    return r.invalid_length(I, expecting() + " with " + std::to_string(N) + (N == 1 ? " element" : " elements"));
  }

  template <size_t... I>
  static void write_fields(std::string& out, const R& v, std::index_sequence<I...>) {
    out += '{';
    bool first = true;
    (write_field<I>(out, v, first), ...);
    out += '}';
  }

  template <size_t I>
  static void write_field(std::string& out, const R& v, bool& first) {
    constexpr auto f = std::get<I>(fields);
    if constexpr (f.presence == Presence::Omitted) {
      if (!(v.*(f.member))) return;
    }
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.name;
    out += "\":";
    using M = std::remove_cvref_t<decltype(v.*(f.member))>;
    Codec<M>::write(out, v.*(f.member));
  }
};

namespace detail {

template <size_t I, size_t J, class From, class To>
void copy_if_same_name(const From& from, To& to) {
  constexpr auto source = std::get<I>(From::json_fields());
  constexpr auto target = std::get<J>(To::json_fields());
  if constexpr (source.name == target.name) to.*(target.member) = from.*(source.member);
}

template <size_t I, class From, class To, size_t... J>
void copy_field_by_name(const From& from, To& to, std::index_sequence<J...>) {
  (copy_if_same_name<I, J>(from, to), ...);
}

template <class From, class To, size_t... I>
void copy_fields_by_name(const From& from, To& to, std::index_sequence<I...>) {
  constexpr size_t to_count = std::tuple_size_v<decltype(To::json_fields())>;
  (copy_field_by_name<I>(from, to, std::make_index_sequence<to_count>{}), ...);
}

}  // namespace detail

// Copies every field of `from` into the field of `to` that has the same name (the two
// records' descriptions decide which fields these are; their types must agree).
template <Record From, Record To>
void copy_same_named_fields(const From& from, To& to) {
  constexpr size_t from_count = std::tuple_size_v<decltype(From::json_fields())>;
  detail::copy_fields_by_name(from, to, std::make_index_sequence<from_count>{});
}

// Reads one JSON value of type T from the whole text into `out`, which keeps what
// storage it has (a vector's capacity, say); a failure is the reader's description.
template <class T>
std::expected<void, std::string> parse_into(std::string_view text, T& out) {
  Reader r(text);
  if (!Codec<T>::read(r, out) || !r.end()) return std::unexpected(r.error_text());
  return {};
}

// Reads one JSON value of type T from the whole text; a failure is the reader's
// description ("missing field `x` at line 1 column 2").
template <class T>
std::expected<T, std::string> parse(std::string_view text) {
  Reader r(text);
  T value{};
  if (!Codec<T>::read(r, value) || !r.end()) return std::unexpected(r.error_text());
  return value;
}

// Reads one JSON value of type T from the whole text. A failure is a Serialization
// error with the given context and "invalid json: " and the reader's description.
template <class T>
Result<T> from_json(std::string_view context, std::string_view text) {
  auto parsed = parse<T>(text);
  if (!parsed) return fail(KestrumError::serialization(context, "invalid json: " + parsed.error()));
  return std::move(*parsed);
}

// Appends the canonical JSON text of a value to `out`.
template <class T>
void append_json(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}

// The canonical JSON text of a value.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  out.reserve(128);
  Codec<T>::write(out, value);
  return out;
}

// A flat record's JSON with its keys in byte order, the way a generic JSON object is
// written (compact; values as the record writes them).
template <Record R>
std::string to_json_sorted_keys(const R& record) {
  constexpr auto fields = R::json_fields();
  std::vector<std::pair<std::string_view, std::string>> members;
  std::apply(
      [&](const auto&... f) {
        auto add = [&](const auto& field) {
          if constexpr (requires { (record.*(field.member)).has_value(); }) {
            if (field.presence == Presence::Omitted && !(record.*(field.member))) return;
          }
          members.emplace_back(field.name, to_json(record.*(field.member)));
        };
        (add(f), ...);
      },
      fields);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    write_string(out, members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += '}';
  return out;
}

}  // namespace kestrum::json
