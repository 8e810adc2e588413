/*
 * Builds a release's documents in the order their contents depend on each other: the listing is
 * written first, its BLAKE3 hash becomes the artifact root in the bundle, and the statement is
 * made from the finished bundle. Given a walk, the file state is signed beside that work from the
 * listing text and the walk. The documents are returned together or not at all: a failure in one
 * of them is returned in place of the set.
 */
#include "release/documents.hpp"

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"
#include "envelope/attestation.hpp"
#include "release/key_handover.hpp"
#include "release/reuse.hpp"
#include "release/statement.hpp"
#include "workers.hpp"

namespace kestrum::release {

namespace {

// Every file's root is its BLAKE3 root; the recipe names the chunk size the releases of
// this tool describe files with.
constexpr std::string_view kRecipe =
    "kestrum release: every regular file under the folder, BLAKE3 roots in 1048576-byte chunks";

}  // namespace

dataset::DatasetWorkflowCommonInput release_bundle_input(const ReleaseRequest& request,
                                                         const std::string& listing_root,
                                                         const content::ContentDescriptor& listing_descriptor,
                                                         const std::string& key_id,
                                                         std::string_view signing_key_hex) {
  const std::string& dataset = request.dataset_id;
  const std::string& version = request.dataset_version;
  // This one hash serves as both parameters_hash and transform_spec_hash below, so editing the
  // text of kRecipe changes both in the releases made afterwards.
  const std::string recipe_hash = codec::hex_encode(crypto::blake3(as_bytes(kRecipe)));
  dataset::DatasetWorkflowCommonInput c;
  c.schema_version = "1.0";
  c.issued_at = request.issued_at;
  // The request's time is used for both fields and no clock is read, which keeps the bundle's
  // input a function of the arguments.
  c.signed_at = request.issued_at;
  c.signer_id = request.signer_id.value_or(key_id);
  c.signing_key_hex = std::string(signing_key_hex);
  // For dataset "birds" and version "2" the ids below are "birds/2" for the source manifest and
  // the published subject, "birds/2/release" for the transform's subject and "release-birds-2" for
  // its job.
  c.source_manifest_id = dataset + "/" + version;
  c.source_dataset_id = dataset;
  c.transform_subject_id = dataset + "/" + version + "/release";
  c.transform_job_id = "release-" + dataset + "-" + version;
  c.transform_stage = "release";
  c.publish_subject_id = dataset + "/" + version;
  c.dataset_id = dataset;
  c.dataset_version = version;
  auto& artifact = c.published_artifact;
  artifact.artifact_id = std::string(kListingName);
  artifact.artifact_ref = "release://" + dataset + "/" + version + "/" + std::string(kListingName);
  artifact.content_root_hash = listing_root;
  artifact.media_type = listing_descriptor.media_type;
  // The checkpoint names the listing's line and version (and, as the binding rules ask,
  // the hash of its descriptor), so a package of one file proves which release it is of.
  artifact.content_descriptor_ref = listing_ref(dataset, version);
  artifact.content_descriptor_hash = codec::hex_encode(content::compute_content_descriptor_hash(listing_descriptor));
  c.toolchain = "kestrum";
  c.parameters_ref = "kestrum:release";
  c.parameters_hash = recipe_hash;
  c.determinism_profile = "bitwise";
  c.transform_spec_ref = "kestrum:release/v1";
  c.transform_spec_hash = recipe_hash;
  c.checkpoint_id = "release";
  // The year and month of the issue time: "2031-04-09T10:00:00Z" gives "2031-04".
  c.checkpoint_time_window = request.issued_at.substr(0, 7);
  c.verification_policy_id = "kestrum:release";
  c.reward_eligible = false;
  // A list given in the request replaces the default and is not added to it: the signing key is
  // then among the allowed keys only if the caller listed it.
  c.trust_policy.allowed_keys = request.allowed_keys.empty() ? std::vector<std::string>{key_id} : request.allowed_keys;
  c.verification_mode = verification::VerificationMode::Full;
  return c;
}

std::optional<std::string> prior_problem(const ReleaseRequest& request,
                                         const std::optional<dataset::DatasetProvenanceBundle>& prior) {
  if (!prior) return std::nullopt;
  return continuation_problem(prior->publish_envelope, request.dataset_id, request.dataset_version);
}

Result<ReleaseDocuments> make_release(const ReleaseRequest& request, const std::vector<DigestedEntry>& entries,
                                      const FolderFiles* walk, std::optional<dataset::DatasetProvenanceBundle> prior,
                                      std::string_view signing_key_hex) {
  // A release continues only its own dataset's line, with a later version.
  if (auto problem = prior_problem(request, prior))
    return fail(KestrumError::validation("continue release line", *problem));
  auto key_id = envelope::key_id_from_signing_key_hex(signing_key_hex);
  if (!key_id) return fail(std::move(key_id.error()));
  // The listing refuses a path that could lead outside the folder or that is listed twice.
  FileListing listing{request.dataset_id, request.dataset_version,
                      std::vector<ListingEntry>(entries.begin(), entries.end())};
  auto listing_text = write_listing(listing);
  if (!listing_text) return fail(std::move(listing_text.error()));
  // The hash covers the exact text that is returned as the listing, so the text must not be
  // altered after this line.
  const Hash32 listing_hash = crypto::blake3(as_bytes(*listing_text));
  const std::string listing_root = codec::hex_encode(listing_hash);
  auto listing_descriptor = describe_listing(*listing_text, listing_hash);
  if (!listing_descriptor) return fail(std::move(listing_descriptor.error()));
  // The file state needs only the listing: it is signed on a helper while the bundle
  // and the statement are made here.
  std::optional<Result<std::string>> state;
  // May run on the helper thread. It writes only state, and the listing text, walk, key and
  // request it reads must stay unchanged until the join below.
  auto sign_state = [&] {
    auto signed_state = sign_release_state(*listing_text, walk->walked_at_ns, walk->file_states, signing_key_hex,
                                           request.issued_at);
    state = signed_state ? Result<std::string>(json::to_json(*signed_state))
                         : Result<std::string>(fail(std::move(signed_state.error())));
  };
  std::optional<Workers> beside;
  if (walk) {
    beside.emplace(1, [&] { sign_state(); });
    // When no helper thread started, the signing is done here, so state is filled either way.
    if (beside->started() == 0) sign_state();
  }
  auto common = release_bundle_input(request, listing_root, *listing_descriptor, *key_id, signing_key_hex);
  common.source_files.assign(entries.begin(), entries.end());  // the entries without their SHA-256
  // Read before prior is moved into the call below, whose arguments may be evaluated in any order.
  const bool first = !prior;
  auto bundle = dataset::build_bundle(
      std::move(common), first ? dataset::WorkflowMode::Bootstrap : dataset::WorkflowMode::Incremental,
      first ? std::optional<std::string>(request.origin_label.value_or("kestrum release of " + request.dataset_id))
            : std::nullopt,
      std::move(prior));
  // Without a bundle there is nothing to state: an empty result stands in, and the bundle's own
  // error is returned after the join.
  auto statement = bundle ? release_statement_line(*bundle, listing, *listing_text, &entries, signing_key_hex)
                          : Result<std::optional<std::string>>(std::nullopt);
  // Comes before the error returns and before state is read or the listing text moved, since the
  // helper may still be using these locals. If several steps failed, the bundle's error is
  // reported first, then the statement's, then the state's.
  if (beside) beside->join();
  if (!bundle) return fail(std::move(bundle.error()));
  if (!statement) return fail(std::move(statement.error()));
  ReleaseDocuments out;
  // Empty when no walk was given, which leaves out.state unset. Otherwise it holds a result, hence
  // the second dereference.
  if (state) {
    if (!*state) return fail(std::move(state->error()));
    out.state = std::move(**state);
  }
  out.statement = std::move(*statement);
  // The rows and the JSON text are taken from the bundle before it is moved into signed_bundle.
  out.report_rows = report_rows(bundle->verification_report);
  out.bundle = json::to_json(*bundle);
  out.listing = std::move(*listing_text);
  out.signed_bundle = std::move(*bundle);
  return out;
}

}  // namespace kestrum::release
