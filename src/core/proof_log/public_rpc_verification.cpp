// Reading a proof-log transaction back from the cluster and checking it against a
// commitment.
#include <algorithm>

#include "proof_log/public_rpc_proof_log.hpp"
#include "proof_log/solana/confirmation.hpp"
#include "codec/base58.hpp"
#include "codec/utf8.hpp"

namespace kestrum::proof_log {

namespace {

using std::chrono::milliseconds;

KestrumError runtime(std::string message) {
  return KestrumError::runtime(kRpcContext, std::move(message));
}

// A failure that is no verdict on the anchor: the cluster could not be asked, failed to
// answer, or did not finalize the transaction in the time given. The binding shows the
// detail as the exception attribute `undetermined`, so a caller never reports such a
// failure as an anchor that does not hold.
KestrumError undetermined(KestrumError error) {
  return std::move(error).with_detail("undetermined", "true");
}

// An account key of the message: an object with `pubkey` (jsonParsed) or the key text
// itself (json).
const std::string* account_key_text(const json::Value& key) {
  return key.is_object() ? as_text(key.find("pubkey")) : as_text(&key);
}

// The program an instruction calls: `programId` (jsonParsed), or the account key at
// `programIdIndex` (json).
const std::string* instruction_program(const json::Value& instruction, const json::Value& keys) {
  if (!instruction.is_object()) return nullptr;
  if (const std::string* id = as_text(instruction.find("programId"))) return id;
  uint64_t index;
  if (as_u64(instruction.find("programIdIndex"), index) && index < keys.items.size())
    return account_key_text(keys.items[index]);
  return nullptr;
}

// Reads the transaction out of a getTransaction result, in the order of its checks.
Result<PublicRpcTransactionProof> read_transaction(const json::Value& transaction, std::string_view program_id,
                                                   const std::string& signature) {
  PublicRpcTransactionProof proof;
  const json::Value* signatures = json_path_array(transaction, "signatures");
  if (!signatures) return fail(runtime("missing transaction signatures"));
  for (const auto& s : signatures->items) {
    if (s.kind != json::Value::Kind::String)
      return fail(KestrumError::serialization(kRpcContext, "transaction signature was not a string"));
    proof.signatures.push_back(s.string);
  }
  if (std::find(proof.signatures.begin(), proof.signatures.end(), signature) == proof.signatures.end())
    return fail(runtime("transaction response did not include the expected signature"));
  const json::Value* message = transaction.is_object() ? transaction.find("message") : nullptr;
  if (!message) return fail(runtime("missing transaction message"));
  const json::Value* keys = json_path_array(*message, "accountKeys");
  if (!keys) return fail(runtime("missing transaction account keys"));
  // The json encoding lists keys as plain texts; its header says how many sign.
  uint64_t plain_signers = 0;
  as_u64(json_path(*message, {"header", "numRequiredSignatures"}), plain_signers);
  for (size_t i = 0; i < keys->items.size(); ++i) {
    const json::Value& key = keys->items[i];
    if (key.kind == json::Value::Kind::String) {
      if (i < plain_signers) proof.signer_keys.push_back(key.string);
      continue;
    }
    const json::Value* is_signer = key.is_object() ? key.find("signer") : nullptr;
    if (!is_signer || is_signer->kind != json::Value::Kind::Bool || !is_signer->boolean) continue;
    const std::string* pubkey = as_text(key.find("pubkey"));
    if (!pubkey) return fail(KestrumError::serialization(kRpcContext, "transaction signer pubkey was not a string"));
    proof.signer_keys.push_back(*pubkey);
  }
  const json::Value* instructions = json_path_array(*message, "instructions");
  if (!instructions) return fail(runtime("missing transaction instructions"));
  auto memo_instruction = std::find_if(instructions->items.begin(), instructions->items.end(), [&](const auto& ix) {
    const std::string* program = instruction_program(ix, *keys);
    return program && *program == program_id;
  });
  if (memo_instruction == instructions->items.end()) return fail(runtime("memo payload not found in transaction"));
  auto memo_text = extract_memo_payload_text(*memo_instruction);
  if (!memo_text) return fail(std::move(memo_text.error()));
  auto memo = json::parse<PublicRpcMemoPayload>(*memo_text);
  if (!memo) return fail(KestrumError::serialization(kRpcContext, "failed to parse memo payload: " + memo.error()));
  proof.memo = std::move(*memo);
  return proof;
}

}  // namespace

Result<PublicRpcTransactionProof> PublicRpcSolanaProofLogAdaptor::fetch_transaction(const std::string& signature,
                                                                                    const net::Patience& patience) {
  SolanaRpc& rpc = rpc_;
  json::Value config = json::Value::object({{"commitment", json::Value::text(std::string(kCommitment))},
                                            {"encoding", json::Value::text("jsonParsed")},
                                            {"maxSupportedTransactionVersion", json::Value::unsigned_number(0)}});
  auto interval = milliseconds(500);
  bool known = false;
  for (;;) {
    auto response = rpc.request("getTransaction", {json::Value::text(signature), config}, patience);
    if (!response) return fail(undetermined(std::move(response.error())));
    const json::Value* result = response->is_object() ? response->find("result") : nullptr;
    if (!result) return fail(undetermined(runtime("missing transaction result")));
    if (const json::Value* transaction = result->is_object() ? result->find("transaction") : nullptr)
      return read_transaction(*transaction, kMemoProgramId, signature);
    if (result->kind != json::Value::Kind::Null) return fail(runtime("missing transaction payload"));
    // The cluster knows the signature but has not finalized it in the time given: that
    // says nothing about whether it will hold.
    if (patience.expired()) return fail(undetermined(runtime("missing transaction payload")));
    if (!known) {
      bool method_missing = false;
      auto status = signature_status(rpc, signature, patience, &method_missing);
      if (!status) {
        if (patience.stop_requested()) return fail(undetermined(stopped_by_caller()));
        // A cluster that cannot say whether it knows the signature has answered as far
        // as it can: no payload. One that failed to answer has said nothing.
        if (method_missing) return fail(runtime("missing transaction payload"));
        return fail(undetermined(std::move(status.error())));
      }
      if (status->kind == json::Value::Kind::Null) return fail(runtime("missing transaction payload"));
      known = true;
    }
    if (!patience.sleep(interval)) return fail(undetermined(stopped_by_caller()));
    interval = std::min(interval * 3 / 2, milliseconds(2000));
  }
}

Result<std::string> extract_memo_payload_text(const json::Value& instruction) {
  const json::Value* parsed = instruction.is_object() ? instruction.find("parsed") : nullptr;
  if (const std::string* text = as_text(parsed)) return *text;
  if (parsed && parsed->is_object()) {
    if (const std::string* text = as_text(parsed->find("memo"))) return *text;
  }
  if (!parsed) {
    if (const std::string* data = as_text(instruction.is_object() ? instruction.find("data") : nullptr)) {
      auto bytes = codec::base58_decode(*data, data->size());
      if (bytes) {
        std::string text(bytes->begin(), bytes->end());
        if (codec::is_valid_utf8(text)) return text;
      }
    }
  }
  return fail(runtime("memo payload not found in transaction"));
}

Result<void> PublicRpcSolanaProofLogAdaptor::verify_publish_proof(const envelope::PublishEnvelope& envelope,
                                                                  const proof_log::ProofLogCommitment& commitment) {
  if (!proof_log::verify_proof_log_commitment_linkage(envelope, commitment))
    return fail(runtime("proof-log linkage mismatch against envelope"));
  net::Patience patience(timeout_);
  auto proof = fetch_transaction(commitment.proof_log_entry_id, patience);
  if (!proof) return fail(std::move(proof.error()));
  if (std::find(proof->signer_keys.begin(), proof->signer_keys.end(), commitment.attestor_key_ref) ==
      proof->signer_keys.end())
    return fail(runtime("proof-log attestor key did not sign the transaction"));
  const PublicRpcMemoPayload& memo = proof->memo;
  if (memo.type != kMemoPayloadType) return fail(runtime("memo payload type mismatch"));
  if (memo.cluster != cluster_ || memo.committed_envelope_hash != commitment.committed_envelope_hash ||
      memo.committed_checkpoint_hash != commitment.committed_checkpoint_hash ||
      memo.committed_log_root_hash != commitment.committed_log_root_hash)
    return fail(runtime("memo payload missing expected proof-log fields"));
  return {};
}

}  // namespace kestrum::proof_log
