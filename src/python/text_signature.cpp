/*
 * Builds the signature line CPython parses from a docstring: method f with a and b=None gives
 * f($self, a, b=None), then the dashes and blank line.
 */
#include "declare.hpp"

namespace kestrum::py {

std::string text_signature(const char* name, std::span<const Param> params, bool method) {
  std::string text = name;
  text += '(';
  if (method) text += params.empty() ? "$self" : "$self, ";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) text += ", ";
    text += params[i].name;
    if (params[i].default_text) {
      text += '=';
      text += params[i].default_text;
    }
  }
  text += ")\n--\n\n";
  return text;
}

}  // namespace kestrum::py
