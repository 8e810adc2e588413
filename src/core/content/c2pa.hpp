// C2PA assertion records carried by envelopes and content descriptors: actions,
// ingredients and hard bindings, with their checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace kestrum::c2pa {

// Holds C2PA records as plain data, with no checks on construction: a record may carry any text
// until the matching validate function has looked at it. Members that may be absent are optionals,
// the others plain strings that the checks want filled. Each type describes itself to the JSON
// code through json_name and json_fields(), which pairs a key with a pointer to the member that
// holds its value.
struct C2paAction {
  std::string action;
  std::string when;
  std::string software_agent;
  // validate_c2pa_actions does not look at this or the two members after it.
  std::optional<std::string> parameters_ref;
  std::optional<std::string> parameters_hash;
  std::optional<std::string> description;

  static constexpr std::string_view json_name = "C2paAction";
  // Nothing derives this list from the struct, so a new member needs its own entry here.
  static constexpr auto json_fields() {
    return std::tuple{json::field("action", &C2paAction::action),
                      json::field("when", &C2paAction::when),
                      json::field("software_agent", &C2paAction::software_agent),
                      json::field("parameters_ref", &C2paAction::parameters_ref),
                      json::field("parameters_hash", &C2paAction::parameters_hash),
                      json::field("description", &C2paAction::description)};
  }
};

// Names another artifact and its relationship to this content. At least one of artifact_id,
// artifact_ref and manifest_ref must be non-empty to pass the check.
struct C2paIngredient {
  std::string relationship;
  std::optional<std::string> artifact_id;
  std::optional<std::string> artifact_ref;
  std::optional<std::string> manifest_ref;
  // Goes together with content_hash: the algorithm fixes how many hex digits the hash must have.
  std::optional<std::string> content_hash_alg;
  std::optional<std::string> content_hash;
  // Not examined by validate_c2pa_ingredients.
  std::optional<std::string> media_type;

  static constexpr std::string_view json_name = "C2paIngredient";
  static constexpr auto json_fields() {
    return std::tuple{json::field("relationship", &C2paIngredient::relationship),
                      json::field("artifact_id", &C2paIngredient::artifact_id),
                      json::field("artifact_ref", &C2paIngredient::artifact_ref),
                      json::field("manifest_ref", &C2paIngredient::manifest_ref),
                      json::field("content_hash_alg", &C2paIngredient::content_hash_alg),
                      json::field("content_hash", &C2paIngredient::content_hash),
                      json::field("media_type", &C2paIngredient::media_type)};
  }
};

struct C2paHardBinding {
  std::string alg;
  // Hex in either case, 64, 96 or 128 digits for sha256, sha384 and sha512.
  std::string hash;

  static constexpr std::string_view json_name = "C2paHardBinding";
  static constexpr auto json_fields() {
    return std::tuple{json::field("alg", &C2paHardBinding::alg), json::field("hash", &C2paHardBinding::hash)};
  }
};

// Each check appends its messages to `messages`, every item prefixed "{list}[{index}]".
void validate_c2pa_actions(std::string_view list, const std::vector<C2paAction>& actions,
                           std::vector<std::string>& messages);
// Adds at most three messages per ingredient: for the relationship, the missing reference and the
// hash pair.
void validate_c2pa_ingredients(std::string_view list, const std::vector<C2paIngredient>& ingredients,
                               std::vector<std::string>& messages);
// Adds at most one message per binding, as the hash is judged only under a supported algorithm.
void validate_c2pa_hard_bindings(std::string_view list, const std::vector<C2paHardBinding>& bindings,
                                 std::vector<std::string>& messages);

// The default ingredient for an input reference: relationship "inputTo".
C2paIngredient input_ref_ingredient(std::string_view reference);

}  // namespace kestrum::c2pa
