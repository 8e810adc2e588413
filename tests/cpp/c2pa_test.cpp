// The C2PA record checks: messages, their order, and their prefixes.
#include <gtest/gtest.h>

#include "content/c2pa.hpp"

namespace kestrum::c2pa {
namespace {

using Messages = std::vector<std::string>;
using std::nullopt;

// Runs the C2PA validators on small hand-built lists and compares the whole list of messages, so a
// missing, extra or reordered message fails. Three wrappers each pass a field name, which becomes
// the prefix of the messages, and return what the validator appended to an empty list. The last
// test checks the JSON of an ingredient built from an input reference.
Messages actions(std::vector<C2paAction> list) {
  Messages m;
  validate_c2pa_actions("c2pa_actions", list, m);
  return m;
}

Messages ingredients(std::vector<C2paIngredient> list) {
  Messages m;
  validate_c2pa_ingredients("c2pa_ingredients", list, m);
  return m;
}

Messages bindings(std::vector<C2paHardBinding> list) {
  Messages m;
  validate_c2pa_hard_bindings("c2pa_hard_bindings", list, m);
  return m;
}

// Sets a relationship that passes, so messages can come only from the three fields given here.
C2paIngredient ingredient(std::optional<std::string> ref, std::optional<std::string> alg,
                          std::optional<std::string> hash) {
  C2paIngredient g;
  g.relationship = "inputTo";
  g.artifact_ref = std::move(ref);
  g.content_hash_alg = std::move(alg);
  g.content_hash = std::move(hash);
  return g;
}

// Has the form of a SHA-256 digest in hex; the checks look at digits and length, not at what was
// hashed.
const std::string kSha256Hex(64, 'a');

TEST(C2pa, BlankActionFieldsInOrder) {
  // The valid first action shows that the index in a message is the position in the list. A tab,
  // U+3000 and U+00A0 count as blank, just like a space.
  EXPECT_EQ(actions({{"a", "w", "s"}, {" ", "\t\u3000", "\u00a0"}}),
            (Messages{"c2pa_actions[1].action must not be empty", "c2pa_actions[1].when must not be empty",
                      "c2pa_actions[1].software_agent must not be empty"}));
}

TEST(C2pa, IngredientIdentification) {
  // A reference of one space still identifies the ingredient, whereas the empty string below does
  // not.
  EXPECT_TRUE(ingredients({ingredient(" ", nullopt, nullopt)}).empty());
  EXPECT_EQ(ingredients({ingredient("r", nullopt, nullopt), ingredient("", nullopt, nullopt)}),
            (Messages{"c2pa_ingredients[1] must identify an artifact_id, artifact_ref, or manifest_ref"}));
  C2paIngredient blank;
  blank.relationship = " ";
  // Both problems are reported, so a bad relationship does not end the check of that ingredient.
  EXPECT_EQ(ingredients({blank}),
            (Messages{"c2pa_ingredients[0].relationship must not be empty",
                      "c2pa_ingredients[0] must identify an artifact_id, artifact_ref, or manifest_ref"}));
}

TEST(C2pa, IngredientContentHashPair) {
  const std::string together =
      "c2pa_ingredients[0].content_hash_alg and c2pa_ingredients[0].content_hash must be set together";
  struct Case {
    std::optional<std::string> alg, hash;
    Messages expected;
  };
  // A blank value alone counts as unset, but two empty strings, or a real algorithm with an empty
  // hash, are an incomplete pair. Hash digits may be upper case, while the algorithm name must
  // match exactly. The expected length is two digits per byte, so sha384 needs 48 * 2 = 96.
  const Case cases[] = {
      {nullopt, nullopt, {}},
      {"sha256", nullopt, {together}},
      {"", nullopt, {}},
      {" ", nullopt, {}},
      {nullopt, kSha256Hex, {together}},
      {nullopt, " ", {}},
      {"", "", {together}},
      {"sha256", "", {together}},
      {"sha256", kSha256Hex, {}},
      {"sha256", std::string(64, 'F'), {}},
      {"SHA256", kSha256Hex, {"c2pa_ingredients[0].content_hash_alg must be one of: sha256, sha384, sha512"}},
      {"sha384", kSha256Hex, {"c2pa_ingredients[0].content_hash must be hex with length 96"}},
      {"sha512", std::string(128, '0'), {}},
      {"sha256", std::string(63, 'a') + "g", {"c2pa_ingredients[0].content_hash must be hex with length 64"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ingredients({ingredient("r", c.alg, c.hash)}), c.expected)
        << (c.alg ? *c.alg : "<none>") << " / " << (c.hash ? *c.hash : "<none>");
}

TEST(C2pa, HardBindings) {
  EXPECT_TRUE(bindings({{"sha256", kSha256Hex}, {"sha384", std::string(96, 'B')}}).empty());
  // An unknown algorithm gives one message and its hash is not judged, since the length to expect
  // depends on the algorithm. The leading space in the last entry is not trimmed.
  EXPECT_EQ(bindings({{"sha256", kSha256Hex}, {"md5", "x"}, {"sha384", kSha256Hex}, {" sha256", kSha256Hex}}),
            (Messages{"c2pa_hard_bindings[1].alg must be one of: sha256, sha384, sha512",
                      "c2pa_hard_bindings[2].hash must be hex with length 96",
                      "c2pa_hard_bindings[3].alg must be one of: sha256, sha384, sha512"}));
}

TEST(C2pa, InputRefIngredient) {
  auto g = input_ref_ingredient("capture://abc");
  // Unset fields are written as null, not left out.
  EXPECT_EQ(json::to_json(g),
            R"({"relationship":"inputTo","artifact_id":null,"artifact_ref":"capture://abc","manifest_ref":null,)"
            R"("content_hash_alg":null,"content_hash":null,"media_type":null})");
}

}  // namespace
}  // namespace kestrum::c2pa
