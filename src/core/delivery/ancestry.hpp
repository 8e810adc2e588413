// The ancestry of lineage envelopes: which of them reach a source capture through their
// parent references.
#pragma once

#include <string>
#include <vector>

#include "delivery/delivery_proofs.hpp"

namespace kestrum::delivery {

// For each envelope, whether a capture envelope with role "source" is reachable from it
// through parent references. An envelope's parent references are its input references
// (and a transform's input artifact references, a publish envelope's lineage
// references); a reference leads to the envelope whose lineage reference it is, and to
// every other envelope that lists it among its outputs. `lineage_refs[i]` is envelope
// i's lineage reference. Linear in the number of references.
std::vector<bool> reaching_source_capture(const std::vector<ParsedLineageEnvelope>& envelopes,
                                          const std::vector<std::string>& lineage_refs);

// The parent references of one envelope, and its outputs.
std::vector<std::string> parents_of(const ParsedLineageEnvelope& envelope);
const std::vector<std::string>& outputs_of(const ParsedLineageEnvelope& envelope);

}  // namespace kestrum::delivery
