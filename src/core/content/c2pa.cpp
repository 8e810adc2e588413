/*
 * Checks C2PA records and gathers messages instead of stopping at the first problem, so a list
 * that has not grown means nothing was found. The ingredient and hard binding checks share one
 * table of digest lengths, which decides both whether an algorithm is supported and how long its
 * hash must be. input_ref_ingredient builds a record that passes the ingredient check as long as
 * the reference is not empty.
 */
#include "content/c2pa.hpp"

#include "codec/unicode.hpp"

namespace kestrum::c2pa {

namespace {

// The digest length in hex digits of a supported algorithm, or 0.
size_t digest_hex_length(std::string_view alg) {
  // Names match exactly, so "SHA256" is unsupported. A digest byte takes two digits: 256 bits are
  // 32 bytes, or 64 digits.
  if (alg == "sha256") return 64;
  if (alg == "sha384") return 96;
  if (alg == "sha512") return 128;
  return 0;
}

// Accepts either case. Callers rule out length 0 first, for which an empty text would pass.
bool is_hex_of_length(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string prefix(std::string_view list, size_t index) {
  return std::string(list) + "[" + std::to_string(index) + "]";
}

// Unlike codec::is_blank, this takes a string of spaces as text.
bool has_text(const std::optional<std::string>& v) {
  return v && !v->empty();
}

// Shown in messages only; it has to list the same names as digest_hex_length.
constexpr std::string_view kAlgorithms = "sha256, sha384, sha512";

}  // namespace

void validate_c2pa_actions(std::string_view list, const std::vector<C2paAction>& actions,
                           std::vector<std::string>& messages) {
  for (size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    std::string p = prefix(list, i);
    // The three fields are tested independently, so one action can add three messages. `when` need
    // only be non-blank; its date format is not examined here.
    if (codec::is_blank(a.action)) messages.push_back(p + ".action must not be empty");
    if (codec::is_blank(a.when)) messages.push_back(p + ".when must not be empty");
    if (codec::is_blank(a.software_agent)) messages.push_back(p + ".software_agent must not be empty");
  }
}

void validate_c2pa_ingredients(std::string_view list, const std::vector<C2paIngredient>& ingredients,
                               std::vector<std::string>& messages) {
  for (size_t i = 0; i < ingredients.size(); ++i) {
    const auto& g = ingredients[i];
    std::string p = prefix(list, i);
    if (codec::is_blank(g.relationship)) messages.push_back(p + ".relationship must not be empty");
    // An empty reference counts as missing; one of spaces counts as given.
    if (!has_text(g.artifact_id) && !has_text(g.artifact_ref) && !has_text(g.manifest_ref))
      messages.push_back(p + " must identify an artifact_id, artifact_ref, or manifest_ref");
    const bool alg_given = g.content_hash_alg.has_value();
    const bool hash_given = g.content_hash.has_value();
    bool set_together_broken = false;
    // With both present, a blank on either side breaks the pair, even if both are blank. With one
    // present, it breaks only if it holds text: "sha256" without a hash is reported, a lone " " is
    // treated as absent.
    if (alg_given && hash_given) {
      set_together_broken = codec::is_blank(*g.content_hash_alg) || codec::is_blank(*g.content_hash);
    } else if (alg_given) {
      set_together_broken = !codec::is_blank(*g.content_hash_alg);
    } else if (hash_given) {
      set_together_broken = !codec::is_blank(*g.content_hash);
    }
    if (set_together_broken) {
      messages.push_back(p + ".content_hash_alg and " + p + ".content_hash must be set together");
    } else if (alg_given && hash_given) {
      // The expected length comes from the algorithm, so an unknown one is reported alone and the
      // hash goes unjudged. "sha384" with 64 digits is told to have length 96.
      size_t length = digest_hex_length(*g.content_hash_alg);
      if (length == 0) {
        messages.push_back(p + ".content_hash_alg must be one of: " + std::string(kAlgorithms));
      } else if (!is_hex_of_length(*g.content_hash, length)) {
        messages.push_back(p + ".content_hash must be hex with length " + std::to_string(length));
      }
    }
  }
}

void validate_c2pa_hard_bindings(std::string_view list, const std::vector<C2paHardBinding>& bindings,
                                 std::vector<std::string>& messages) {
  for (size_t i = 0; i < bindings.size(); ++i) {
    const auto& b = bindings[i];
    size_t length = digest_hex_length(b.alg);
    // Also catches an empty algorithm, so no separate blank test is needed.
    if (length == 0) {
      messages.push_back(prefix(list, i) + ".alg must be one of: " + std::string(kAlgorithms));
    } else if (!is_hex_of_length(b.hash, length)) {
      messages.push_back(prefix(list, i) + ".hash must be hex with length " + std::to_string(length));
    }
  }
}

C2paIngredient input_ref_ingredient(std::string_view reference) {
  C2paIngredient ingredient;
  ingredient.relationship = "inputTo";
  // Copies the reference, so the record does not depend on the caller's buffer.
  ingredient.artifact_ref = std::string(reference);
  return ingredient;
}

}  // namespace kestrum::c2pa
