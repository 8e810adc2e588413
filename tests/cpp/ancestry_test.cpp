// Source-capture ancestry of lineage envelopes: the linear search gives exactly what a
// plain depth-first search over the same parent references gives, on random graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "delivery/ancestry.hpp"

namespace kestrum::delivery {
namespace {

// The search as first written: from one envelope, follow every parent reference to the
// envelope with that lineage reference and to every other envelope that outputs it.
bool reaches_by_search(const std::vector<ParsedLineageEnvelope>& envelopes, const std::vector<std::string>& refs,
                       size_t start) {
  std::map<std::string, size_t> by_ref;
  for (size_t i = 0; i < refs.size(); ++i) by_ref.emplace(refs[i], i);
  std::vector<bool> visited(envelopes.size(), false);
  std::vector<size_t> stack{start};
  while (!stack.empty()) {
    size_t at = stack.back();
    stack.pop_back();
    if (visited[at]) continue;
    visited[at] = true;
    auto* c = std::get_if<envelope::CaptureEnvelope>(&envelopes[at]);
    if (c && c->capture_role == "source") return true;
    for (const auto& ref : parents_of(envelopes[at])) {
      if (auto it = by_ref.find(ref); it != by_ref.end()) stack.push_back(it->second);
      for (size_t other = 0; other < envelopes.size(); ++other) {
        if (other == at) continue;
        const auto& outputs = outputs_of(envelopes[other]);
        if (std::find(outputs.begin(), outputs.end(), ref) != outputs.end()) stack.push_back(other);
      }
    }
  }
  return false;
}

TEST(Ancestry, AgreesWithADepthFirstSearchOnRandomGraphs) {
  std::mt19937 rng(20261213);
  int reached = 0, unreached = 0;
  for (int round = 0; round < 3000; ++round) {
    size_t n = 1 + rng() % 12;
    std::vector<std::string> refs;
    std::vector<ParsedLineageEnvelope> envelopes;
    // References come from a small pool shared by lineage references and outputs, so
    // that envelopes name each other, themselves and the same outputs often.
    auto pick = [&](size_t count) {
      std::vector<std::string> out;
      for (size_t k = rng() % (count + 1); k > 0; --k) {
        size_t x = rng() % (n + 3);
        out.push_back(rng() % 2 ? "capture://e" + std::to_string(x) : "out://" + std::to_string(x % 4));
      }
      return out;
    };
    for (size_t i = 0; i < n; ++i) {
      switch (rng() % 3) {
        case 0: {
          envelope::CaptureEnvelope c;
          c.subject_id = "e" + std::to_string(i);
          c.capture_role = rng() % 3 == 0 ? "source" : "transport";
          c.input_refs = pick(2);
          c.output_refs = pick(2);
          envelopes.emplace_back(std::move(c));
          refs.push_back("capture://e" + std::to_string(i));
          break;
        }
        case 1: {
          envelope::TransformEnvelope t;
          t.input_refs = pick(2);
          for (auto& r : pick(2)) t.input_artifacts.push_back({"a", r, "root"});
          t.output_refs = pick(2);
          envelopes.emplace_back(std::move(t));
          refs.push_back("capture://e" + std::to_string(i));  // any text names it
          break;
        }
        default: {
          envelope::PublishEnvelope p;
          p.input_refs = pick(1);
          p.lineage_refs = pick(2);
          p.output_refs = pick(2);
          envelopes.emplace_back(std::move(p));
          refs.push_back("capture://e" + std::to_string(i));
        }
      }
    }
    auto fast = reaching_source_capture(envelopes, refs);
    ASSERT_EQ(fast.size(), n);
    for (size_t i = 0; i < n; ++i) {
      bool expected = reaches_by_search(envelopes, refs, i);
      ASSERT_EQ(fast[i], expected) << "round " << round << " envelope " << i;
      (expected ? reached : unreached)++;
    }
  }
  EXPECT_GT(reached, 1000);
  EXPECT_GT(unreached, 1000);
}

}  // namespace
}  // namespace kestrum::delivery
