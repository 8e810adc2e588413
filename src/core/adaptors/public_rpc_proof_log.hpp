// The proof log on a public Solana cluster: commitments written as memo transactions
// through the cluster's JSON-RPC interface, and read back to verify them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "crypto/ed25519.hpp"
#include "envelope/models.hpp"
#include "error.hpp"
#include "json/fields.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"
#include "proof_log.hpp"

namespace kestrum::adaptors {

// What a proof log does: commit a publish envelope, verify a commitment.
class ProofLogAdaptor {
 public:
  virtual ~ProofLogAdaptor() = default;
  virtual Result<proof_log::ProofLogPublishResult> log_publish_proof(const envelope::PublishEnvelope& envelope,
                                                                     std::string_view committed_at) = 0;
  virtual Result<void> verify_publish_proof(const envelope::PublishEnvelope& envelope,
                                            const proof_log::ProofLogCommitment& commitment) = 0;
};

// The memo written on chain.
struct PublicRpcMemoPayload {
  std::string type;
  std::string cluster;
  std::string committed_envelope_hash;
  std::string committed_checkpoint_hash;
  std::string committed_log_root_hash;

  static constexpr std::string_view json_name = "PublicRpcMemoPayload";
  static constexpr auto json_fields() {
    using M = PublicRpcMemoPayload;
    using json::field;
    return std::tuple{field("type", &M::type), field("cluster", &M::cluster),
                      field("committed_envelope_hash", &M::committed_envelope_hash),
                      field("committed_checkpoint_hash", &M::committed_checkpoint_hash),
                      field("committed_log_root_hash", &M::committed_log_root_hash)};
  }
};

inline constexpr std::string_view kMemoProgramId = "MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr";
inline constexpr std::string_view kMemoPayloadType = "kestrum_proof_log_commitment_v1";
// The public RPC endpoints of the two clusters.
inline constexpr std::string_view kMainnetRpcHost = "api.mainnet-beta.solana.com";
inline constexpr std::string_view kDevnetRpcHost = "api.devnet.solana.com";

// The Solana legacy message carrying one memo instruction, signed by `fee_payer`.
std::vector<uint8_t> memo_transaction_message(const crypto::Ed25519PublicKey& fee_payer,
                                              const std::array<uint8_t, 32>& memo_program,
                                              const std::array<uint8_t, 32>& recent_blockhash, std::string_view memo);

// Solana's short-vector length: 7 bits per byte, least significant group first.
void append_compact_u16(std::vector<uint8_t>& out, uint16_t value);

// Base58-decodes a 32-byte key or hash; `what` names it in messages.
Result<std::array<uint8_t, 32>> decode_pubkey(std::string_view text, std::string_view what);

// The memo text of an instruction in the jsonParsed form.
Result<std::string> extract_memo_payload_text(const json::Value& instruction);

class PublicRpcSolanaProofLogAdaptor final : public ProofLogAdaptor {
 public:
  // A fresh random signer (devnet only).
  static Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> create(std::string rpc_url, std::string cluster);
  // The signer from a keypair file (a JSON array of 64 numbers: seed, then public key).
  static Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> from_keypair_path(std::string rpc_url,
                                                                                   std::string cluster,
                                                                                   const std::string& keypair_path);
  // Applies the endpoint policy and assembles the adaptor.
  static Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> with_signer(std::string rpc_url, std::string cluster,
                                                                             const crypto::Ed25519Seed& seed);

  const std::string& rpc_url() const { return rpc_url_; }
  const std::string& cluster() const { return cluster_; }
  std::string_view program_id() const { return kMemoProgramId; }
  std::string signer_pubkey() const;

  Result<proof_log::ProofLogPublishResult> log_publish_proof(const envelope::PublishEnvelope& envelope,
                                                             std::string_view committed_at) override;
  Result<void> verify_publish_proof(const envelope::PublishEnvelope& envelope,
                                    const proof_log::ProofLogCommitment& commitment) override;

  // One JSON-RPC call; the whole response value.
  Result<json::Value> rpc_request(std::string_view method, std::vector<json::Value> params);

 private:
  PublicRpcSolanaProofLogAdaptor(std::string rpc_url, std::string cluster, const crypto::Ed25519Seed& seed)
      : rpc_url_(std::move(rpc_url)), cluster_(std::move(cluster)), signer_(seed) {}

  Result<uint64_t> current_slot();
  Result<void> confirm_transaction(const std::string& signature);
  bool airdrop_enabled() const { return cluster_ == "solana-devnet"; }

  std::string rpc_url_;
  std::string cluster_;
  crypto::Ed25519KeyPair signer_;
  net::HttpClient http_;
};

}  // namespace kestrum::adaptors
