// Every record reader on arbitrary text (the first byte picks the record): no crash, and
// a record that reads writes a canonical text that reads back to the same text.
#include <tuple>

#include "content/content.hpp"
#include "dataset/workflows.hpp"
#include "delivery/delivery_proofs.hpp"
#include "envelope/capture_input.hpp"
#include "envelope/publish_builder.hpp"
#include "envelope/transform_builder.hpp"
#include "fuzz_check.hpp"
#include "proof_log/anchor_ledger.hpp"
#include "proof_log/commitment.hpp"
#include "proof_log/public_rpc_proof_log.hpp"
#include "release/file_package.hpp"
#include "release/folder_verify.hpp"
#include "release/listing.hpp"
#include "release/statement.hpp"
#include "statement/dsse.hpp"
#include "storage/s3_storage.hpp"

using namespace kestrum;

namespace {

// Needs only json::parse and json::to_json for R, no equality operator, because canonical texts
// are compared rather than records. The input itself is not compared, so a reader may accept text
// that is not canonical.
template <class R>
void round_trip(std::string_view text) {
  auto record = json::parse<R>(text);
  if (!record) return;
  std::string canonical = json::to_json(*record);
  auto again = json::parse<R>(canonical);
  // Must come before the next check, which dereferences again.
  KESTRUM_FUZZ_CHECK(again.has_value());
  KESTRUM_FUZZ_CHECK(json::to_json(*again) == canonical);
}

using Records =
    std::tuple<envelope::CaptureEnvelope, envelope::TransformEnvelope, envelope::PublishEnvelope,
               envelope::CaptureSessionInput, std::vector<envelope::CapturedSegment>, envelope::TransformStageInput,
               envelope::PublishInput, trust::TrustPolicy, verification::VerificationReport,
               content::ContentDescriptor, content::RangeProofPackage, checkpoint::CheckpointManifest,
               std::vector<checkpoint::CheckpointArtifact>, checkpoint::CheckpointInclusionProof,
               delivery::DeliveryProofPackage, delivery::DeliveryProofVerificationReport,
               dataset::SourceManifest, std::vector<dataset::SourceFileEntry>, dataset::DatasetBootstrapWorkflowInput,
               dataset::DatasetIncrementalWorkflowInput, dataset::DatasetProvenanceBundle,
               proof_log::ProofLogCommitment, proof_log::ProofLogPublishResult, proof_log::PublicRpcMemoPayload,
               proof_log::TxResult, proof_log::AnchorAccountV1, storage::StoredObject, std::vector<uint8_t>,
               release::FileListing, release::ReleaseFilePackage, release::CompactFilePackage,
               release::FolderVerifyOptions, statement::DsseEnvelope, statement::StatementFrame,
               release::ReleaseStatement, release::StatementCheckOptions, std::vector<release::DigestedEntry>>;

template <size_t... I>
void dispatch(size_t which, std::string_view text, std::index_sequence<I...>) {
  ((which == I ? round_trip<std::tuple_element_t<I, Records>>(text) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without this, data[0] would be read from empty input and size - 1 would wrap around.
  if (size == 0) return 0;
  constexpr size_t count = std::tuple_size_v<Records>;
  // The remainder keeps the index inside the tuple: with 37 records, a first byte of 40 picks
  // index 3, CaptureSessionInput. Inserting or reordering records changes which one a saved input
  // reaches.
  dispatch(data[0] % count, fuzz::as_text(data + 1, size - 1), std::make_index_sequence<count>{});
  // Runs on the same text whichever record was picked; the result is dropped, so only a crash in
  // the reader would show.
  auto commitment = proof_log::read_commitment_or_publish_result("fuzz", fuzz::as_text(data + 1, size - 1));
  (void)commitment;
  return 0;
}
