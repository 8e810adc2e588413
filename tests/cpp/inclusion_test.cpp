// Checkpoint inclusion proofs: building against the odd-node rule, and a verifier that
// answers false to anything malformed.
#include <gtest/gtest.h>

#include <cctype>

#include "checkpoint/checkpoint.hpp"
#include "codec/hex.hpp"
#include "json/value.hpp"

namespace kestrum::checkpoint {
namespace {

// Builds small manifests, asks for the inclusion proof of one artifact and checks it against the
// root of the manifest, then feeds the verifier edited copies of a good proof. manifest_of turns a
// list of ids into a manifest whose leaves keep the order of the ids, and root_of gives the root
// in the binary form the verifier takes. A last test, apart from the proofs, covers reading
// arbitrary JSON values and writing them with sorted keys.
CheckpointManifest manifest_of(std::vector<std::string> ids) {
  std::vector<CheckpointArtifact> artifacts;
  for (auto& id : ids) artifacts.push_back({id, "r", std::nullopt, std::nullopt, "m"});
  return build_checkpoint_manifest("cp", "w", std::nullopt, {"sig"}, std::move(artifacts), {"l"});
}

Hash32 root_of(const CheckpointManifest& m) {
  Hash32 root;
  // The manifest holds its root as hex text; it must be valid hex of exactly 32 bytes for the
  // dereference and the copy to hold.
  auto bytes = *codec::hex_decode(m.checkpoint_log_root_hash);
  std::copy(bytes.begin(), bytes.end(), root.begin());
  return root;
}

TEST(Inclusion, EveryLeafOfEverySizeVerifies) {
  // Sizes 1 to 9 take in a lone leaf, the full trees of 2, 4 and 8, and the sizes beside them,
  // where a node without a partner turns up at different levels.
  for (size_t n = 1; n <= 9; ++n) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back("a" + std::to_string(i));
    auto m = manifest_of(ids);
    for (size_t i = 0; i < n; ++i) {
      auto proof = build_checkpoint_inclusion_proof_for_artifact(m, ids[i]);
      ASSERT_TRUE(proof.has_value());
      EXPECT_EQ(proof->leaf_index, i);
      EXPECT_TRUE(verify_checkpoint_inclusion(root_of(m), *proof)) << n << " " << i;
    }
  }
}

TEST(Inclusion, ThirdOfThreeUsesItselfAsFirstSibling) {
  auto m = manifest_of({"a", "b", "c"});
  auto leaves = checkpoint_leaves(m);
  auto proof = *build_checkpoint_inclusion_proof_for_artifact(m, "c");
  // Siblings run from the leaf upwards. c has no partner, so its first sibling is its own hash;
  // one level up, its parent meets the node over a and b.
  EXPECT_EQ(proof.sibling_hashes,
            (std::vector<std::string>{codec::hex_encode(leaves[2]),
                                      codec::hex_encode(checkpoint_node_hash(leaves[0], leaves[1]))}));
  auto single = manifest_of({"only"});
  auto solo = *build_checkpoint_inclusion_proof_for_artifact(single, "only");
  // A lone leaf is itself the root, so there is nothing to hash it with.
  EXPECT_TRUE(solo.sibling_hashes.empty());
  EXPECT_EQ(solo.leaf_hash, single.checkpoint_log_root_hash);
}

TEST(Inclusion, FirstOccurrenceAndExactIds) {
  auto m = manifest_of({"x", "y", "x"});
  EXPECT_EQ(build_checkpoint_inclusion_proof_for_artifact(m, "x")->leaf_index, 0u);
  // Ids are compared exactly: the trailing space is not trimmed, so this one is not found.
  auto missing = build_checkpoint_inclusion_proof_for_artifact(m, "x ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "build checkpoint inclusion proof: artifact_id not present in checkpoint manifest");
  // A manifest without signatures can be built, but the proof builder validates it first, so the
  // error is about the signatures even though x is present.
  auto unsigned_manifest = build_checkpoint_manifest("cp", "w", std::nullopt, {}, {{"x", "r", {}, {}, "m"}}, {"l"});
  EXPECT_EQ(build_checkpoint_inclusion_proof_for_artifact(unsigned_manifest, "x").error().display(),
            "validate checkpoint manifest: checkpoint_signature_bundle must not be empty");
}

TEST(Inclusion, VerifierRefusesMalformedProofs) {
  auto m = manifest_of({"a", "b", "c", "d", "e"});
  const Hash32 root = root_of(m);
  const auto good = *build_checkpoint_inclusion_proof_for_artifact(m, "c");
  auto check = [&](auto edit) {
    CheckpointInclusionProof p = good;
    edit(p);
    return verify_checkpoint_inclusion(root, p);
  };
  EXPECT_TRUE(check([](auto&) {}));
  EXPECT_TRUE(check([](auto& p) {
    for (auto& c : p.leaf_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (auto& s : p.sibling_hashes)
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }));
  EXPECT_TRUE(check([](auto& p) { p.leaf_index |= uint64_t{1} << 40; }));  // bits above the siblings are ignored
  // c is leaf 2; flipping the low bit makes it 3, which puts the first sibling on the other side
  // of the hash.
  EXPECT_FALSE(check([](auto& p) { p.leaf_index ^= 1; }));
  EXPECT_FALSE(check([](auto& p) { p.leaf_hash.pop_back(); }));
  EXPECT_FALSE(check([](auto& p) { p.leaf_hash.replace(0, 2, "zz"); }));
  // 62 digits are still valid hex but give only 31 bytes, while the pop_back on leaf_hash leaves
  // an odd 63.
  EXPECT_FALSE(check([](auto& p) { p.leaf_hash.resize(62); }));
  EXPECT_FALSE(check([](auto& p) { p.sibling_hashes.back().pop_back(); }));
  // Five leaves need three siblings; with two, the climb stops one level below the root.
  EXPECT_FALSE(check([](auto& p) { p.sibling_hashes.pop_back(); }));
  EXPECT_FALSE(check([](auto& p) { std::swap(p.sibling_hashes[0], p.sibling_hashes[1]); }));
}

TEST(JsonValue, ReadsAnyValueAndWritesKeysSorted) {
  auto v = json::from_json<json::Value>("c", R"({"b":[1,-2,1.5,1e100,true,null,"s"],"a":{"z":0,"y":1},"b":"last"})");
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_EQ(v->find("b")->string, "last");
  EXPECT_EQ(json::to_json(*v), R"({"a":{"y":1,"z":0},"b":"last"})");
  auto numbers = json::from_json<json::Value>("c", R"([1,-2,1.5,1e100,100.0,0.0001,1e-7,123456789012345678901])");
  // 100.0 keeps its fraction so that it does not turn into an integer, and the 21-digit integer,
  // too large for 64 bits, comes out as a rounded floating point number.
  EXPECT_EQ(json::to_json(*numbers), "[1,-2,1.5,1e100,100.0,0.0001,1e-7,1.2345678901234568e20]");
  EXPECT_FALSE(json::from_json<json::Value>("c", "[1,]").has_value());
  EXPECT_EQ(json::from_json<json::Value>("c", "{\"a\" 1}").error().display(),
            "c: invalid json: expected `:` at line 1 column 6");
}

}  // namespace
}  // namespace kestrum::checkpoint
