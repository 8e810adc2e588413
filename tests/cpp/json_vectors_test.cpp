// The strict reader against the shared pass/fail corpus, and the canonical writer
// against the shared string cases (both files are read by the Python suite too).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "json/fields.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "vectors.hpp"

namespace kestrum::json {
namespace {

// Runs the reader and the string writer against shared data files instead of texts written in the
// tests. The corpus is a line-based file giving a verdict, a text and, for failures, the expected
// error; the string cases are a JSON file read into the two records here, so the record reader
// must work before the writer can be tested.
struct StringCase {
  std::string value;
  std::string canonical;
  static constexpr std::string_view json_name = "StringCase";
  static constexpr auto json_fields() {
    return std::tuple{field("value", &StringCase::value), field("canonical", &StringCase::canonical)};
  }
};
struct StringCases {
  std::vector<StringCase> cases;
  static constexpr std::string_view json_name = "StringCases";
  static constexpr auto json_fields() { return std::tuple{field("cases", &StringCases::cases)}; }
};

TEST(JsonCorpus, EveryCaseGetsItsVerdictAndDescription) {
  std::istringstream corpus(read_vector_file("json_corpus.txt"));
  std::string line;
  int cases = 0;
  while (std::getline(corpus, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    // Two fields without a second tab are allowed; npos then makes the text run to the end of the
    // line.
    size_t tab2 = line.find('\t', tab + 1);
    std::string verdict = line.substr(0, tab);
    // The text is stored as a JSON string, which lets one corpus line hold line breaks and tabs.
    // It is decoded here first, and only the result is the input under test.
    auto text = parse<std::string>(line.substr(tab + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab - 1));
    ASSERT_TRUE(text.has_value()) << line;
    auto value = parse<Value>(*text);
    if (verdict == "pass") {
      EXPECT_TRUE(value.has_value()) << line << ": " << value.error();
    } else {
      ASSERT_FALSE(value.has_value()) << line;
      EXPECT_EQ(value.error(), line.substr(tab2 + 1)) << line;
    }
    ++cases;
  }
  // Keeps an empty or cut-off corpus from passing with few or no checks made.
  EXPECT_GT(cases, 50);
}

TEST(CanonicalStrings, MinimalEscapingAndRawUtf8) {
  auto vectors = parse<StringCases>(read_vector_file("canonical_strings.json"));
  ASSERT_TRUE(vectors.has_value()) << vectors.error();
  for (const auto& c : vectors->cases) {
    std::string out;
    write_string(out, c.value);
    EXPECT_EQ(out, c.canonical);
    EXPECT_EQ(parse<std::string>(out), c.value);
  }
}

}  // namespace
}  // namespace kestrum::json
