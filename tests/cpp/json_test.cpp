// The strict record reader and the canonical writer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/fields.hpp"
#include "json/peek.hpp"

namespace kestrum::json {
namespace {

// Exercises the record reader, the writer and the scan for the end of a container, using small
// records whose json_fields tuple ties each key to a member. The same tuple drives both
// directions, so a test can read a text, compare the record or the exact error, and write the
// record out again. Error tests pin the line and column as well as the words. Later records add
// rules of their own: fields left out when absent, and unknown keys that are refused.
struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
  // Appears in error texts, as in "expected struct Range with 2 elements".
  static constexpr std::string_view json_name = "Range";
  static constexpr auto json_fields() { return std::tuple{field("start", &Range::start), field("end", &Range::end)}; }
};

// One field of each kind: required text, optional text, byte array, nested records,
// a list that may be left out, a boolean.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::vector<uint8_t> bytes;
  std::vector<Range> ranges;
  std::vector<std::string> tags;
  bool flag = false;
  static constexpr std::string_view json_name = "Sample";
  // The order here is both the order of keys in the output and the order of elements in the array
  // form, so moving an entry changes what both mean.
  static constexpr auto json_fields() {
    return std::tuple{field("name", &Sample::name),
                      field("note", &Sample::note),
                      field("bytes", &Sample::bytes),
                      field("ranges", &Sample::ranges),
                      field_default_empty("tags", &Sample::tags),
                      field("flag", &Sample::flag)};
  }
};

// Gives the display text of the error that a bad text must cause. If the text parses after all,
// the check is recorded as failed without ending the test, and the placeholder is returned because
// a result holding a value has no error to ask for.
template <class T>
std::string parse_error(std::string_view text) {
  auto r = from_json<T>("parse sample", text);
  EXPECT_FALSE(r.has_value()) << text;
  if (r) return "<parsed>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  return r.error().display();
}

TEST(JsonRead, ObjectAndArrayFormsGiveTheSameRecord) {
  // The keys are out of order, tags is missing and x is unknown; none of this may show in the
  // record.
  auto a = from_json<Sample>(
      "c",
      R"({"flag":true,"name":"n","bytes":[1,2,255],"ranges":[{"start":1,"end":2}],"note":null,"x":{"y":[1,{"z":null}]}})");
  // The array form goes by position, so nothing can be left out: null stands for note, an empty
  // list for tags, and the inner [1,2] is a Range with start 1 and end 2.
  auto b = from_json<Sample>("c", R"(["n",null,[1,2,255],[[1,2]],[],true])");
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ(to_json(*a), to_json(*b));
  EXPECT_EQ(to_json(*a),
            R"({"name":"n","note":null,"bytes":[1,2,255],"ranges":[{"start":1,"end":2}],"tags":[],"flag":true})");
}

TEST(JsonRead, OptionalMayBeMissingAndDefaultListMayBeLeftOut) {
  auto r = from_json<Sample>(
      "c", " {\n \"name\" : \"\\u00e9\\ud83d\\ude00\", \"bytes\": [], \"ranges\": [], \"flag\": false }\n");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->name, "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_FALSE(r->note.has_value());
  EXPECT_TRUE(r->tags.empty());
}

TEST(JsonRead, U64IsExactAtTheLimit) {
  // This is 2^64 - 1. A reader that went through a double would round it to 2^64, as a double has
  // only 53 bits of precision.
  auto r = from_json<Range>("c", R"({"start":18446744073709551615,"end":0})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->start, UINT64_MAX);
}

struct ErrorCase {
  const char* text;
  // Holds the part after the fixed prefix, or "<parsed>" where the text must be accepted.
  const char* message;
};

// Each text is read as a Range; the message is the display text of the error.
TEST(JsonRead, ErrorTextsAndPositions) {
  // Columns count from 1 and in general point at the last character taken in. In the text with -1,
  // the key and colon fill columns 1 to 9 and the number ends at 11, so the error says 11. A
  // wrongly typed list or map is refused before its bracket is consumed, which gives column 9. An
  // integer that does not fit 64 bits is reported as floating point: 18446744073709551616 is one
  // above the largest u64 and is shown rounded. -0 is floating point too, since an integer cannot
  // keep its sign.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}", "missing field `start` at line 1 column 2"},
      {R"({"start":1})", "missing field `end` at line 1 column 11"},
      {R"({"end":1})", "missing field `start` at line 1 column 9"},
      {R"({"start":1,"end":2} x)", "trailing characters at line 1 column 21"},
      {R"({"start":1,"end":2}{})", "trailing characters at line 1 column 20"},
      {R"({"start":1,"start":2,"end":3})", "duplicate field `start` at line 1 column 18"},
      {R"({"start":-1,"end":2})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"start":1.5,"end":2})", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"start":1e2,"end":2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 12"},
      {R"({"start":-0,"end":2})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
      {R"({"start":18446744073709551616,"end":2})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 29"},
      {R"({"start":"1","end":2})", "invalid type: string \"1\", expected u64 at line 1 column 12"},
      {R"({"start":null,"end":2})", "invalid type: null, expected u64 at line 1 column 13"},
      {R"({"start":true,"end":2})", "invalid type: boolean `true`, expected u64 at line 1 column 13"},
      {R"({"start":[],"end":2})", "invalid type: sequence, expected u64 at line 1 column 9"},
      {R"({"start":{},"end":2})", "invalid type: map, expected u64 at line 1 column 9"},
      {R"("range")", "invalid type: string \"range\", expected struct Range at line 1 column 7"},
      {R"([1])", "invalid length 1, expected struct Range with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Range with 2 elements at line 1 column 2"},
      {R"([1,2,3])", "trailing characters at line 1 column 6"},
      {R"([1,2,])", "trailing comma at line 1 column 6"},
      {R"({"start":1,"end":2,})", "trailing comma at line 1 column 20"},
      {R"({"start":01,"end":2})", "invalid number at line 1 column 11"},
      {R"({"start":1,"end":2)", "EOF while parsing an object at line 1 column 18"},
      {R"({"start" 1})", "expected `:` at line 1 column 10"},
      {R"({"start":1 "end":2})", "expected `,` or `}` at line 1 column 12"},
      {R"({start:1})", "key must be a string at line 1 column 2"},
      {"{\"start\":1,\n\"end\":2,\n\"x\":tru}", "expected ident at line 3 column 8"},
      {"{\"start\":1,\"end\":2,\"x\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 25"},
      {R"({"start":1,"end":2,"x":"\q"})", "invalid escape at line 1 column 26"},
      {R"({"start":1,"end":2,"x":[1,]})", "expected value at line 1 column 27"},
      {R"({"start":1,"end":2,"x":[1 2]})", "expected `,` or `]` at line 1 column 27"},
      {R"({"start":1,"end":2,"x":{"a" 1}})", "expected `:` at line 1 column 29"},
      {R"({"start":1,"end":2,"x":1.})", "invalid number at line 1 column 26"},
      {R"({"start":1,"end":2,"x":"\ud800"})", "<parsed>"},
      {R"({"start":1,"end":2,"x":"abc)", "EOF while parsing a string at line 1 column 27"},
      {R"({"start":1e400,"end":2})", "number out of range at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Range>("parse range", c.text);
    std::string got = r ? "<parsed>" : r.error().display();
    // The lone surrogate under the unknown key x is accepted, because a skipped string is checked
    // for its escape syntax but not decoded; in a declared string field the same escape is an
    // error.
    std::string want =
        std::string(c.message) == "<parsed>" ? "<parsed>" : std::string("parse range: invalid json: ") + c.message;
    EXPECT_EQ(got, want) << "input: " << c.text;
  }
}

TEST(JsonRead, StringFieldErrors) {
  // Other required fields are missing here too, but the reader reports the first fault it reaches,
  // and missing fields are looked for only when the object closes.
  EXPECT_EQ(parse_error<Sample>(R"({"name":5})"),
            "parse sample: invalid json: invalid type: integer `5`, expected a string at line 1 column 9");
  // The high surrogate must be followed by a second escape. The closing quote at column 16 comes
  // instead, so the error points there, one past the six characters of the escape.
  EXPECT_EQ(parse_error<Sample>(R"({"name":"\ud800"})"),
            "parse sample: invalid json: unexpected end of hex escape at line 1 column 16");
  EXPECT_EQ(parse_error<Sample>(R"({"name":"\udc00"})"),
            "parse sample: invalid json: lone leading surrogate in hex escape at line 1 column 15");
  EXPECT_EQ(parse_error<Sample>(R"({"name":"n","bytes":[256]})"),
            "parse sample: invalid json: invalid value: integer `256`, expected u8 at line 1 column 24");
  EXPECT_EQ(parse_error<Sample>(R"({"name":"n","bytes":"ab"})"),
            "parse sample: invalid json: invalid type: string \"ab\", expected a sequence at line 1 column 24");
  // A list that may be left out still may not be null: the default applies only when the key is
  // missing.
  EXPECT_EQ(parse_error<Sample>(R"({"name":"n","tags":null})"),
            "parse sample: invalid json: invalid type: null, expected a sequence at line 1 column 23");
  EXPECT_EQ(parse_error<Sample>(R"({"name":"n","flag":1})"),
            "parse sample: invalid json: invalid type: integer `1`, expected a boolean at line 1 column 20");
  // The position is the closing brace of the inner record, column 33, not the end of the whole
  // text.
  EXPECT_EQ(parse_error<Sample>(R"({"name":"n","ranges":[{"start":1}]})"),
            "parse sample: invalid json: missing field `end` at line 1 column 33");
  // Even the optional note must be present in the array form, so the reader stops at length 1,
  // where note would have stood.
  EXPECT_EQ(parse_error<Sample>(R"(["n"])"),
            "parse sample: invalid json: invalid length 1, expected struct Sample with 6 elements at line 1 column 5");
}

TEST(JsonRead, NestingIsBounded) {
  // The brackets sit under a key that Range does not declare, so they are only skipped. Skipping
  // must not use a call frame for each level, or a hundred thousand of them could exhaust the
  // stack.
  std::string deep = "{\"start\":1,\"end\":2,\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(from_json<Range>("c", deep).has_value());
  // Without the closing brackets the final brace meets an open list, so the skipped part is still
  // checked for balance.
  std::string deep_bad = "{\"start\":1,\"end\":2,\"x\":" + std::string(100000, '[') + "}";
  EXPECT_FALSE(from_json<Range>("c", deep_bad).has_value());
}

TEST(JsonWrite, EscapesOnlyWhatMustBeEscaped) {
  Sample s;
  // Besides the short escapes this holds three bytes that test the borders: 1f is the last control
  // character that needs escaping, while 7f and the UTF-8 pair c3 a9 must pass through as they
  // are.
  s.name = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9";
  std::string out = to_json(s);
  // The expected text changes from a raw to an ordinary literal in the middle, because the bytes
  // 7f, c3 and a9 can be given as hex escapes only in the latter.
  EXPECT_EQ(out, R"({"name":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                 "\x7f\xc3\xa9"
                 R"(","note":null,"bytes":[],"ranges":[],"tags":[],"flag":false})");
  auto back = from_json<Sample>("c", out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, s.name);
}

// Every byte value at every place in texts around the lengths the writer scans at once:
// escaped exactly as one byte at a time would, the rest copied.
TEST(JsonWrite, EveryByteAtEveryPlaceIsEscapedAsItMustBe) {
  // A plain reference to compare with: it looks at each byte alone, so it cannot go wrong at a
  // block border.
  auto one_at_a_time = [](std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      static constexpr char hex[] = "0123456789abcdef";
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  // The lengths lie on and beside 16 and 32, with 47 leaving a tail of 15 after two blocks of 16.
  for (size_t length : {1, 15, 16, 17, 31, 32, 33, 47}) {
    for (size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        // A second byte to escape at the end checks that the writer carries on properly after the
        // first. With length 16 and place 3, index 15 becomes a quote. It is left out when the
        // tested byte is itself the last one.
        if (at + 1 < length) text[length - 1] = '"';
        std::string out;
        write_string(out, text);
        ASSERT_EQ(out, one_at_a_time(text)) << length << " " << at << " " << byte;
      }
    }
  }
}

// The end of the object or array that starts at a place: brackets and quotes inside
// strings (escaped or not, long or short) do not count.
TEST(JsonPeek, ContainerEndSkipsStrings) {
  // Long enough that a string of it reaches past a block of 32 bytes.
  const std::string long_text(40, 'x');
  struct Case {
    std::string text;
    size_t at, end;
  };
  // The end is one past the closing bracket: in the first text the object fills indexes 0 to 6, so
  // the answer is 7. An escaped backslash before a quote leaves that quote free to close the
  // string, whereas an escaped quote does not close it. When a string never closes, the container
  // has no end and the result is npos.
  const Case cases[] = {
      {R"({"a":1},{"b":2})", 0, 7},
      {R"([{"a":"}"},1])", 0, 13},
      {R"({"a":"\"}"})", 0, 11},
      {R"({"a":"\\"})", 0, 10},
      {R"({"a":"\\\"]"})", 0, 13},
      {"{\"" + long_text + "\\\"}" + long_text + "\":[]}", 0, 90},
      {R"(x{"a":{"b":[1,2]}})", 1, 18},
      {R"({"a":"})", 0, std::string::npos},
      {R"({"a":"b"})", 0, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(container_end(c.text, c.at), c.end) << c.text;
}

TEST(JsonWrite, ByteArraysAndIntegers) {
  Sample s;
  // The values sit where the number of digits changes, 9 to 10 and 99 to 100, along with both
  // limits.
  s.bytes = {0, 9, 10, 99, 100, 255};
  s.ranges = {{0, UINT64_MAX}};
  EXPECT_EQ(
      to_json(s),
      R"({"name":"","note":null,"bytes":[0,9,10,99,100,255],"ranges":[{"start":0,"end":18446744073709551615}],"tags":[],"flag":false})");
}

}  // namespace
}  // namespace kestrum::json

namespace kestrum::json {
namespace {

struct Narrow {
  std::string name;
  std::optional<std::string> note;
  uint64_t start = 0;
  static constexpr std::string_view json_name = "Narrow";
  static constexpr auto json_fields() {
    return std::tuple{field("name", &Narrow::name), field("note", &Narrow::note), field("start", &Narrow::start)};
  }
};

TEST(Records, CopySameNamedFieldsTouchesOnlyCommonNames) {
  Narrow from{"n", "x", 5};
  Sample to;
  // flag and tags are set beforehand to values that differ from the defaults, so that a copy which
  // reset fields Narrow does not have would be noticed. In the other direction, start has no
  // counterpart in Sample and is dropped.
  to.flag = true;
  to.tags = {"kept"};
  copy_same_named_fields(from, to);
  EXPECT_EQ(to.name, "n");
  EXPECT_EQ(to.note, "x");
  EXPECT_TRUE(to.flag);
  EXPECT_EQ(to.tags, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace kestrum::json

namespace kestrum::json {
namespace {

struct Bytes {
  std::vector<uint8_t> bytes;
  static constexpr std::string_view json_name = "Bytes";
  static constexpr auto json_fields() { return std::tuple{field("bytes", &Bytes::bytes)}; }
};

// Byte arrays take a fast path for plain numbers; every other form must read (or fail)
// exactly as the general path does.
TEST(JsonRead, ByteArrayForms) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
    // Null means the text must be read and give the bytes; otherwise it is the error without its
    // prefix.
    const char* error;
  };
  // The failing forms begin like plain numbers and go wrong a character later, so the fast path
  // must not settle too early. 1000 has to be named in full rather than cut after three digits, 01
  // fails at its second digit in column 12, and 1.0 and 1e2 are refused as floating point although
  // their values would fit a byte.
  const Case cases[] = {
      {R"({"bytes":[0,1,9,10,99,100,199,255]})", {0, 1, 9, 10, 99, 100, 199, 255}, nullptr},
      {R"({"bytes":[ 1 ,2 , 3] })", {1, 2, 3}, nullptr},
      {R"({"bytes":[7]})", {7}, nullptr},
      {R"({"bytes":[01]})", {}, "invalid number at line 1 column 12"},
      {R"({"bytes":[256]})", {}, "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {R"({"bytes":[1000]})", {}, "invalid value: integer `1000`, expected u8 at line 1 column 14"},
      {R"({"bytes":[1.0]})", {}, "invalid type: floating point `1.0`, expected u8 at line 1 column 13"},
      {R"({"bytes":[1e2]})", {}, "invalid type: floating point `100.0`, expected u8 at line 1 column 13"},
      {R"({"bytes":[-0]})", {}, "invalid type: floating point `-0.0`, expected u8 at line 1 column 12"},
      {R"({"bytes":[1,]})", {}, "trailing comma at line 1 column 13"},
      {R"({"bytes":[1)", {}, "EOF while parsing a list at line 1 column 11"},
      {R"({"bytes":[12)", {}, "EOF while parsing a list at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Bytes>("c", c.text);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
      EXPECT_EQ(r->bytes, c.bytes);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().display(), std::string("c: invalid json: ") + c.error) << c.text;
    }
  }
}

// A field declared omitted-when-absent is left out of the text rather than written as
// null (everywhere a record is written), and reads back absent when it is missing or null.
struct Digests {
  // zeta is declared before alpha so that declared order and sorted order differ; otherwise the
  // two writers could not be told apart.
  std::optional<std::string> zeta;
  std::optional<std::string> alpha;
  std::optional<std::string> kept;
  static constexpr std::string_view json_name = "Digests";
  static constexpr auto json_fields() {
    return std::tuple{field_omitted_when_absent("zeta", &Digests::zeta),
                      field_omitted_when_absent("alpha", &Digests::alpha), field("kept", &Digests::kept)};
  }
};

TEST(JsonWrite, FieldsOmittedWhenAbsent) {
  struct Case {
    Digests value;
    std::string text;
    std::string sorted;
  };
  // Covers no value, only the first field, only the second together with kept, and all three. The
  // commas must come out right when the leading field is the one left out.
  for (const auto& c : std::vector<Case>{
           {{std::nullopt, std::nullopt, std::nullopt}, R"({"kept":null})", R"({"kept":null})"},
           {{"z", std::nullopt, std::nullopt}, R"({"zeta":"z","kept":null})", R"({"kept":null,"zeta":"z"})"},
           {{std::nullopt, "a", "k"}, R"({"alpha":"a","kept":"k"})", R"({"alpha":"a","kept":"k"})"},
           {{"z", "a", "k"}, R"({"zeta":"z","alpha":"a","kept":"k"})", R"({"alpha":"a","kept":"k","zeta":"z"})"},
       }) {
    EXPECT_EQ(to_json(c.value), c.text);
    EXPECT_EQ(to_json_sorted_keys(c.value), c.sorted);
    auto back = parse<Digests>(c.text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->zeta, c.value.zeta);
    EXPECT_EQ(back->alpha, c.value.alpha);
    EXPECT_EQ(back->kept, c.value.kept);
  }
  // An explicit null reads as absent, so writing the record again drops zeta and alpha, while kept
  // still shows its null.
  auto nulls = parse<Digests>(R"({"zeta":null,"alpha":null,"kept":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(to_json(*nulls), R"({"kept":null})");
}

}  // namespace
}  // namespace kestrum::json

namespace kestrum::json {
namespace {

// A record a caller writes to ask for something: a key it does not declare is a mistake
// to name, not a value to pass over; documents keep ignoring keys they do not know.
struct Asking {
  std::optional<std::string> trusted_root;
  std::vector<std::string> only;
  static constexpr std::string_view json_name = "Asking";
  // Switches this record from skipping undeclared keys to refusing them. The error lists the
  // declared keys in the order of json_fields.
  static constexpr bool json_refuses_unknown_keys = true;
  static constexpr auto json_fields() {
    return std::tuple{field("trusted_root", &Asking::trusted_root), field_default_empty("only", &Asking::only)};
  }
};

TEST(JsonRead, RecordsThatAskRefuseUnknownKeys) {
  EXPECT_TRUE(from_json<Asking>("read options", R"({"trusted_root":null,"only":["a"]})").has_value());
  // The error comes as soon as the misspelt key is read, at its closing quote in column 14, before
  // the value is looked at.
  EXPECT_EQ(parse_error<Asking>(R"({"trusted_rot":"ab"})"),
            "parse sample: invalid json: unknown field `trusted_rot`, expected one of `trusted_root`, `only` at line "
            "1 column 14");
  // Nested inside a document, the same record is as strict; the document is not.
  EXPECT_TRUE(from_json<Range>("read range", R"({"start":1,"end":2,"unknown":[1,{"x":null}]})").has_value());
}

}  // namespace
}  // namespace kestrum::json
