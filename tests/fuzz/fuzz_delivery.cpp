// Delivery proof verification of an arbitrary package, with part of the input as the
// delivered bytes: every check runs to a report, and the strict form agrees with it. The
// same text checked as any delivered package (a release file package among them) gives a
// report or an error, never verifies against a root nothing committed to, and is refused
// when nothing is trusted; read as an in-toto
// bundle, it never verifies under a key that signed none of it.
#include "delivery/delivery_proofs.hpp"
#include "fuzz_check.hpp"
#include "release/file_package.hpp"
#include "release/statement.hpp"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text up to the first NUL is the package; what follows is the artifact.
  std::string_view all = fuzz::as_text(data, size);
  size_t nul = all.find('\0');
  std::string_view text = all.substr(0, nul);
  KESTRUM_FUZZ_CHECK(!release::verify_package(text, release::Delivered{}, std::nullopt, std::nullopt, 1));
  Hash32 unrelated_root;
  unrelated_root.fill(0x5a);
  if (auto report = release::verify_package(text, release::Delivered{}, unrelated_root, std::nullopt, 1)) {
    KESTRUM_FUZZ_CHECK(!report->verified);
    (void)json::to_json(*report);
  }
  if (auto report = release::verify_package(text, release::Delivered{}, std::nullopt, std::string(64, 'a'), 1))
    KESTRUM_FUZZ_CHECK(!report->verified);
  // The same with the rest as a measured artifact's bytes (what a bucket would give).
  if (auto needs = release::artifact_needs(text)) (void)json::to_json(*needs);
  if (nul != std::string_view::npos) {
    std::string_view rest = all.substr(nul + 1);
    release::Delivered measured{std::nullopt, release::MeasuredArtifact{"fuzz", rest.size(), std::nullopt},
                                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rest.data()), rest.size())};
    if (auto report = release::verify_package(text, measured, unrelated_root, std::nullopt, 1))
      KESTRUM_FUZZ_CHECK(!report->verified);
  }
  release::StatementCheckOptions options;
  options.trusted_key = std::string(64, 'a');
  if (auto report = release::verify_statement_folder("/nonexistent/kestrum-fuzz", text, options, 1)) {
    KESTRUM_FUZZ_CHECK(!report->verified);
    (void)json::to_json(*report);
  }
  auto package = json::parse<delivery::DeliveryProofPackage>(text);
  if (!package) return 0;
  std::optional<std::span<const uint8_t>> artifact;
  if (nul != std::string_view::npos) artifact = std::span<const uint8_t>(data + nul + 1, size - nul - 1);
  auto result = delivery::verify_delivery_proof_package_with_report(*package, artifact, std::nullopt);
  (void)json::to_json(result.report);
  auto strict = delivery::verify_delivery_proof_package_against_root(*package, artifact, std::nullopt);
  // Without a trusted root the checkpoint stays unevaluated: the strict form never passes.
  KESTRUM_FUZZ_CHECK(!strict.has_value());
  return 0;
}
