#include "delivery/ancestry.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

namespace kestrum::delivery {

using envelope::CaptureEnvelope;
using envelope::PublishEnvelope;
using envelope::TransformEnvelope;

const std::vector<std::string>& outputs_of(const ParsedLineageEnvelope& e) {
  return std::visit([](const auto& env) -> const std::vector<std::string>& { return env.output_refs; }, e);
}

std::vector<std::string> parents_of(const ParsedLineageEnvelope& e) {
  if (auto* c = std::get_if<CaptureEnvelope>(&e)) return c->input_refs;
  if (auto* t = std::get_if<TransformEnvelope>(&e)) {
    std::vector<std::string> refs = t->input_refs;
    for (const auto& a : t->input_artifacts) refs.push_back(a.artifact_ref);
    return refs;
  }
  const auto& p = std::get<PublishEnvelope>(e);
  std::vector<std::string> refs = p.input_refs;
  refs.insert(refs.end(), p.lineage_refs.begin(), p.lineage_refs.end());
  return refs;
}

namespace {

bool is_source_capture(const ParsedLineageEnvelope& e) {
  auto* c = std::get_if<CaptureEnvelope>(&e);
  return c && c->capture_role == "source";
}

}  // namespace

// Found in one pass from the source captures backwards, each envelope marked when it is
// first reached, so the cost grows with the number of references, not with the number
// of envelopes times references.
std::vector<bool> reaching_source_capture(const std::vector<ParsedLineageEnvelope>& envelopes,
                                          const std::vector<std::string>& lineage_refs) {
  // The envelopes that name each reference as a parent.
  std::unordered_map<std::string_view, std::vector<size_t>> children;
  std::vector<std::vector<std::string>> parents(envelopes.size());
  for (size_t i = 0; i < envelopes.size(); ++i) {
    parents[i] = parents_of(envelopes[i]);
    for (const auto& ref : parents[i]) children[ref].push_back(i);
  }
  std::vector<bool> reaches(envelopes.size(), false);
  std::vector<size_t> queue;
  for (size_t i = 0; i < envelopes.size(); ++i)
    if (is_source_capture(envelopes[i])) {
      reaches[i] = true;
      queue.push_back(i);
    }
  // A reference is followed once; an envelope that outputs a reference is not its own
  // parent through it, so the one envelope skipped then is remembered and reached when
  // another envelope outputting the same reference comes.
  struct Followed {
    std::optional<size_t> skipped;
  };
  std::unordered_map<std::string_view, Followed> followed;
  auto reach = [&](size_t child) {
    if (!reaches[child]) {
      reaches[child] = true;
      queue.push_back(child);
    }
  };
  for (size_t q = 0; q < queue.size(); ++q) {
    size_t at = queue[q];
    if (auto it = children.find(lineage_refs[at]); it != children.end())
      for (size_t child : it->second) reach(child);
    for (const auto& output : outputs_of(envelopes[at])) {
      auto it = children.find(output);
      if (it == children.end()) continue;
      auto [entry, first] = followed.try_emplace(it->first);
      if (first) {
        for (size_t child : it->second) {
          if (child == at) {
            entry->second.skipped = at;
            continue;
          }
          reach(child);
        }
      } else if (entry->second.skipped && *entry->second.skipped != at) {
        reach(*entry->second.skipped);
        entry->second.skipped.reset();
      }
    }
  }
  return reaches;
}

}  // namespace kestrum::delivery
