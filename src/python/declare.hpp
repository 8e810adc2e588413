// Declarations of the module's functions, methods and classes. One entry names a core
// function of `api/` and its parameters (Python name, kind, default); argument matching
// and conversion, the text signature, the call, the result and its errors all follow
// from it:
//
//   inline constexpr auto blake3_hash = function<api::blake3_hash>("blake3_hash", param<arg::Bytes>("data"));
//
// Every call runs with the interpreter's signal check installed as the core's stop check
// (StopScope), so a long read or wait ends on Ctrl-C. A declaration marked `unlocked`
// runs its core function without the interpreter lock, always or from a number of bytes
// of its text and byte arguments on:
//
//   function<api::blake3_hash_file_root>(...).unlocked()
//   function<api::blake3_hash>(...).unlocked(kUnlockHashFrom)
//
// `.describe(text)` gives the doc string that follows the text signature.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/progress_tracker.hpp"
#include "frame.hpp"
#include "stop.hpp"

namespace kestrum::py {

// --- argument kinds: how one Python argument becomes the value the core takes ----------

namespace arg {

struct Text {  // str
  using Holder = std::string_view;
  static bool convert(PyObject* o, const char* name, Holder& h) { return arg_str(o, name, h); }
  static std::string_view value(Holder& h) { return h; }
  static size_t weight(const Holder& h) { return h.size(); }
};
struct OptText {  // str or None
  using Holder = std::optional<std::string_view>;
  static bool convert(PyObject* o, const char* name, Holder& h) { return arg_opt_str(o, name, h); }
  static std::optional<std::string_view> value(Holder& h) { return h; }
  static size_t weight(const Holder& h) { return h ? h->size() : 0; }
};
struct Bytes {  // bytes, read in place (immutable, and held by the caller)
  using Holder = std::span<const uint8_t>;
  static bool convert(PyObject* o, const char* name, Holder& h) { return arg_bytes(o, name, h); }
  static std::span<const uint8_t> value(Holder& h) { return h; }
  static size_t weight(const Holder& h) { return h.size(); }
};
struct Buffer {  // any bytes-like object, read in place and held until the call ends
  using Holder = HeldBuffer;
  static bool convert(PyObject* o, const char* name, Holder& h) { return arg_buffer(o, name, h); }
  static std::span<const uint8_t> value(Holder& h) { return h.bytes(); }
  static size_t weight(const Holder& h) { return h.bytes().size(); }
};
struct U64 {  // an integer 0..2^64-1
  using Holder = uint64_t;
  static bool convert(PyObject* o, const char* name, Holder& h) { return arg_u64(o, name, h); }
  static uint64_t value(Holder& h) { return h; }
};
struct OptU64 {  // the same, or None
  using Holder = std::optional<uint64_t>;
  static bool convert(PyObject* o, const char* name, Holder& h) { return arg_opt_u64(o, name, h); }
  static std::optional<uint64_t> value(Holder& h) { return h; }
};
struct Flag {  // True or False (not any truthy object); left out: False
  using Holder = bool;
  static bool convert(PyObject* o, const char* name, Holder& h) { return arg_flag(o, name, h); }
  static bool value(Holder& h) { return h; }
};
struct I64 {  // a signed 64-bit integer
  using Holder = int64_t;
  static bool convert(PyObject* o, const char* name, Holder& h) { return arg_i64(o, name, h); }
  static int64_t value(Holder& h) { return h; }
};
struct OptReal {  // a number that may be left out (the core supplies its default); not None
  using Holder = std::optional<double>;
  static bool convert(PyObject* o, const char* name, Holder& h) {
    if (!o) return true;
    double v;
    if (!arg_f64(o, name, v)) return false;
    h = v;
    return true;
  }
  static std::optional<double> value(Holder& h) { return h; }
};
struct TextList {  // a sequence of str (not a str)
  struct Holder {
    std::vector<std::string_view> items;
    KeepAlive keep;
  };
  static bool convert(PyObject* o, const char* name, Holder& h) { return arg_str_list(o, name, h.items, h.keep); }
  static std::span<const std::string_view> value(Holder& h) { return h.items; }
  static size_t weight(const Holder& h) {
    size_t total = 0;
    for (auto v : h.items) total += v.size();
    return total;
  }
};
struct ByteSeqs {  // a sequence of byte sequences
  using Holder = ByteChunks;
  static bool convert(PyObject* o, const char* name, Holder& h) { return arg_byte_chunks(o, name, h); }
  static std::span<const std::span<const uint8_t>> value(Holder& h) { return h.views; }
  static size_t weight(const Holder& h) {
    size_t total = 0;
    for (auto v : h.views) total += v.size();
    return total;
  }
};

struct Unused {  // any object, not looked at
  using Holder = PyObject*;
  static bool convert(PyObject* o, const char*, Holder& h) {
    h = o;
    return true;
  }
  static api::UnusedValue value(Holder&) { return {}; }
};

// The bytes an argument hands to the core (its text or bytes; 0 for numbers).
template <class K>
size_t weight(const typename K::Holder& h) {
  if constexpr (requires { K::weight(h); })
    return K::weight(h);
  else
    return 0;
}

}  // namespace arg

// When a declaration runs its core function without the interpreter lock: from this
// many bytes of text and byte arguments on (0: always; the default, never).
inline constexpr size_t kKeepLock = SIZE_MAX;

// Which calls run without the interpreter lock. Always: everything that reads files or
// waits for the network, and everything that signs or checks signatures (26 us and more
// per call, against about 0.15 us to give the lock up and take it back). Quick work
// whose cost grows with its input (hashing bytes, reading JSON lists): from kUnlockFrom
// bytes of input on. 16 KiB hash in about 8.5 us, so giving the lock up costs under 2%
// there, and nothing below.
inline constexpr size_t kUnlockFrom = 16 * 1024;

// A parameter of kind K; with a default text it may be left out.
template <class K>
struct P {
  const char* name;
  const char* default_text = nullptr;
};

template <class K>
constexpr P<K> param(const char* name) {
  return {name, nullptr};
}
template <class K>
constexpr P<K> param(const char* name, const char* default_text) {
  return {name, default_text};
}

// --- results ---------------------------------------------------------------------------

inline PyObject* to_python(const std::string& s) {
  return to_py_str(s);
}
inline PyObject* to_python(const Hash32& h) {
  return to_py_bytes(h);
}
inline PyObject* to_python(const std::vector<Hash32>& v) {
  return to_py_bytes_list(v);
}
inline PyObject* to_python(const std::vector<uint8_t>& b) {
  return to_py_bytes(std::span<const uint8_t>(b));
}
inline PyObject* to_python(uint64_t n) {
  return PyLong_FromUnsignedLongLong(n);
}
inline PyObject* to_python(bool b) {
  return PyBool_FromLong(b);
}
inline PyObject* to_python(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return to_py_str(*s);
}
inline PyObject* to_python(const Result<void>& r) {
  if (!r) return py_err(r.error());
  Py_RETURN_NONE;
}
template <class T>
PyObject* to_python(const Result<T>& r) {
  if (!r) return py_err(r.error());
  return to_python(*r);
}

// --- the text signature --------------------------------------------------------------------

// "name(a, b=None)\n--\n\n", with "$self, " first for a method.
std::string text_signature(const char* name, std::span<const Param> params, bool method);

// The class whose instances hold a T; each host class specialises this with its name.
template <class T>
inline constexpr const char* host_class_name = nullptr;

namespace detail {

template <class R, class S, class... A>
S first_parameter(R (*)(S, A...));
template <class F>
using SelfOf = std::remove_cvref_t<decltype(first_parameter(std::declval<F>()))>;

template <class T>
T* owned(std::unique_ptr<T>& p) {
  return p.get();
}

// Converts every argument, then calls `call` with the values under the stop check
// (without the interpreter lock when the arguments weigh at least `unlock_from` bytes),
// and makes the result with `finish`, holding the lock again.
template <class... K, size_t... I, class Call, class Finish>
PyObject* convert_and_call(std::span<const Param> params, const Args& a, size_t unlock_from, std::index_sequence<I...>,
                           Call&& call, Finish&& finish) {
  std::tuple<typename K::Holder...> holders;
  if (!(K::convert(a[I], params[I].name, std::get<I>(holders)) && ...)) return nullptr;
  const size_t weight = (size_t{0} + ... + arg::weight<K>(std::get<I>(holders)));
  CallScope scope(weight >= unlock_from);
  StopScope stop(scope.stop_check());
  auto result = call(K::value(std::get<I>(holders))...);
  scope.relock();
  return finish(std::move(result));
}

inline constexpr auto to_python_result = [](auto&& r) { return to_python(r); };

}  // namespace detail

// --- functions -----------------------------------------------------------------------------

template <auto Fn, class... K>
struct FunctionDecl {
  const char* name;
  std::array<Param, sizeof...(K)> params;
  size_t unlock_from = kKeepLock;
  const char* description = "";  // the doc string after the text signature

  constexpr FunctionDecl unlocked(size_t from_bytes = 0) const {
    FunctionDecl d = *this;
    d.unlock_from = from_bytes;
    return d;
  }
  constexpr FunctionDecl describe(const char* text) const {
    FunctionDecl d = *this;
    d.description = text;
    return d;
  }

  PyObject* invoke(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    Args a;
    if (!match({name, params}, args, nargs, kwnames, a)) return nullptr;
    return detail::convert_and_call<K...>(
        params, a, unlock_from, std::index_sequence_for<K...>{}, [](auto&&... v) { return Fn(v...); },
        detail::to_python_result);
  }
};

template <auto Fn, class... K>
constexpr FunctionDecl<Fn, K...> function(const char* name, P<K>... p) {
  return {name, {Param{p.name, p.default_text}...}};
}

template <const auto& D>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return D.invoke(args, nargs, kwnames); });
}

// The function's PyMethodDef (static storage, as the interpreter requires).
template <const auto& D>
PyMethodDef& function_def() {
  static const std::string doc = text_signature(D.name, D.params, false) + D.description;
  static PyMethodDef def{D.name, as_cfunction(&function_entry<D>), kFastCallFlags, doc.c_str()};
  return def;
}

// --- methods ---------------------------------------------------------------------------------

// A method: `Fn` takes the instance's core object first.
template <auto Fn, class... K>
struct MethodDecl {
  using Self = detail::SelfOf<decltype(Fn)>;
  const char* name;
  std::array<Param, sizeof...(K)> params;
  size_t unlock_from = kKeepLock;
  const char* description = "";  // the doc string after the text signature

  // Unlocked methods run on their object from several threads at once: its class must
  // be safe for that.
  constexpr MethodDecl unlocked(size_t from_bytes = 0) const {
    MethodDecl d = *this;
    d.unlock_from = from_bytes;
    return d;
  }
  constexpr MethodDecl describe(const char* text) const {
    MethodDecl d = *this;
    d.description = text;
    return d;
  }

  PyObject* invoke(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    Args a;
    if (!match({name, params, host_class_name<Self>}, args, nargs, kwnames, a)) return nullptr;
    Self& object = held<Self>(self);
    return detail::convert_and_call<K...>(
        params, a, unlock_from, std::index_sequence_for<K...>{}, [&](auto&&... v) { return Fn(object, v...); },
        [self](auto&& r) -> PyObject* {
          using R = std::remove_cvref_t<decltype(r)>;
          if constexpr (std::is_same_v<R, api::SameObject>) {
            Py_INCREF(self);
            return self;
          } else if constexpr (std::is_same_v<R, std::unique_ptr<Self>>) {
            return new_holder(Py_TYPE(self), std::move(r));  // another object of this class
          } else {
            return to_python(r);
          }
        });
  }
};

template <auto Fn, class... K>
constexpr MethodDecl<Fn, K...> method(const char* name, P<K>... p) {
  return {name, {Param{p.name, p.default_text}...}};
}

template <const auto& D>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return D.invoke(self, args, nargs, kwnames); });
}

template <const auto& D>
PyMethodDef method_def() {
  static const std::string doc = text_signature(D.name, D.params, true) + D.description;
  return {D.name, as_cfunction(&method_entry<D>), kFastCallFlags, doc.c_str()};
}

// --- classes ---------------------------------------------------------------------------------

// A constructor: `Fn` makes the core object (a unique_ptr, or a Result of one).
template <auto Fn, class... K>
struct ConstructorDecl {
  std::array<Param, sizeof...(K)> params;

  template <class T>
  static PyObject* hold(PyTypeObject* type, std::unique_ptr<T> object) {
    return new_holder(type, std::move(object));
  }
  template <class T>
  static PyObject* hold(PyTypeObject* type, Result<std::unique_ptr<T>> object) {
    if (!object) return py_err(object.error());
    return new_holder(type, std::move(*object));
  }

  PyObject* invoke(PyTypeObject* type, const char* owner, PyObject* args, PyObject* kwargs) const {
    Args a;
    if (!match({"__new__", params, owner}, args, kwargs, a)) return nullptr;
    return detail::convert_and_call<K...>(
        params, a, kKeepLock, std::index_sequence_for<K...>{}, [](auto&&... v) { return Fn(v...); },
        [&](auto&& object) { return hold(type, std::move(object)); });
  }
};

template <auto Fn, class... K>
constexpr ConstructorDecl<Fn, K...> constructor(P<K>... p) {
  return {{Param{p.name, p.default_text}...}};
}

template <class T, const auto& Ctor>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return Ctor.invoke(type, host_class_name<T>, args, kwargs); });
}

// Creates the class kestrum._core.<name> holding a T: its constructor, its methods in
// order, and a doc string of its text signature and `description`.
template <class T, const auto& Ctor, const auto&... Methods>
PyObject* make_class(const char* description) {
  static const std::string qualified = std::string("kestrum._core.") + host_class_name<T>;
  static const std::string doc = text_signature(host_class_name<T>, Ctor.params, false) + description;
  static PyMethodDef methods[] = {method_def<Methods>()..., {nullptr, nullptr, 0, nullptr}};
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&constructor_entry<T, Ctor>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_holder<T>)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {0, nullptr},
  };
  static PyType_Spec spec = {qualified.c_str(), sizeof(Holder<T>), 0, Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&spec);
}

}  // namespace kestrum::py
