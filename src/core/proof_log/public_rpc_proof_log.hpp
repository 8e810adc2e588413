// The proof log on a public Solana cluster: commitments written as memo transactions
// through the cluster's JSON-RPC interface, and read back to verify them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "proof_log/solana/rpc.hpp"
#include "crypto/ed25519.hpp"
#include "envelope/models.hpp"
#include "error.hpp"
#include "json/fields.hpp"
#include "json/value.hpp"
#include "net/patience.hpp"
#include "proof_log/commitment.hpp"

namespace kestrum::proof_log {

// What a proof log does: commit a publish envelope, verify a commitment. Long waits ask
// the stop check of the running call (net::StopScope) and end at once when it says so.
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

// The facts read from one fetched proof-log transaction.
struct PublicRpcTransactionProof {
  std::vector<std::string> signatures;
  std::vector<std::string> signer_keys;  // in account order; the first pays the fee
  PublicRpcMemoPayload memo;
};

// How long one commit, finish or verification may wait for the cluster, unless the
// adaptor is given another limit. A commit on today's clusters takes 15 to 30 seconds
// (finalization, and an airdrop's finalization before it).
inline constexpr std::chrono::seconds kDefaultTimeout{90};

// The memo text of an instruction: its `parsed` member (the text, or an object whose
// `memo` member is the text), or else its base58 `data` holding UTF-8 text (the form of
// the "json" encoding, and of jsonParsed when the node could not parse the instruction).
Result<std::string> extract_memo_payload_text(const json::Value& instruction);

class PublicRpcSolanaProofLogAdaptor final : public ProofLogAdaptor {
 public:
  using Timeout = std::chrono::milliseconds;

  // A fresh random signer (devnet only).
  static Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> create(std::string rpc_url, std::string cluster,
                                                                        Timeout timeout = kDefaultTimeout);
  // The signer from a keypair file (a JSON array of 64 numbers: seed, then public key).
  static Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> from_keypair_path(std::string rpc_url,
                                                                                   std::string cluster,
                                                                                   const std::string& keypair_path,
                                                                                   Timeout timeout = kDefaultTimeout);
  // Applies the endpoint policy and assembles the adaptor.
  static Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> with_signer(std::string rpc_url, std::string cluster,
                                                                             const crypto::Ed25519Seed& seed,
                                                                             Timeout timeout = kDefaultTimeout);

  // A timeout in seconds as a caller gives it: finite, above zero, at most a day.
  static Result<Timeout> timeout_from_seconds(double seconds);

  const std::string& rpc_url() const { return rpc_url_; }
  const std::string& cluster() const { return cluster_; }
  std::string_view program_id() const { return kMemoProgramId; }
  std::string signer_pubkey() const;

  // Writes the memo transaction and waits until the cluster has finalized it. Once the
  // transaction has been sent, every failure carries its signature as the detail
  // "signature", and finish_publish_proof can complete the commit later.
  Result<proof_log::ProofLogPublishResult> log_publish_proof(const envelope::PublishEnvelope& envelope,
                                                             std::string_view committed_at) override;
  // Completes a commit whose transaction was sent under `signature`: waits until the
  // cluster has finalized it, checks that it carries this envelope's memo, and returns
  // the result the commit would have returned (the attestor is the transaction's fee
  // payer, so any adaptor on the cluster can finish it). Sends nothing.
  Result<proof_log::ProofLogPublishResult> finish_publish_proof(const envelope::PublishEnvelope& envelope,
                                                                std::string_view committed_at,
                                                                const std::string& signature);
  Result<void> verify_publish_proof(const envelope::PublishEnvelope& envelope,
                                    const proof_log::ProofLogCommitment& commitment) override;

 private:
  PublicRpcSolanaProofLogAdaptor(std::string rpc_url, std::string cluster, const crypto::Ed25519Seed& seed,
                                 net::Endpoint endpoint, Timeout timeout)
      : rpc_url_(std::move(rpc_url)),
        cluster_(std::move(cluster)),
        signer_(seed),
        rpc_(std::move(endpoint)),
        timeout_(timeout) {}

  bool airdrop_enabled() const { return cluster_ == "solana-devnet"; }
  PublicRpcMemoPayload memo_for(const envelope::PublishEnvelope& envelope) const;
  Result<void> fund_signer_if_empty(const net::Patience& patience);
  // The commit's result, once its transaction is finalized: reads the finalized slot.
  Result<proof_log::ProofLogPublishResult> finished(const PublicRpcMemoPayload& memo, std::string_view committed_at,
                                                    const std::string& signature, std::string attestor,
                                                    const net::Patience& patience);
  // getTransaction for `signature`, read in the order of verification's checks; waits
  // while the cluster answers null for a transaction it knows (a transaction becomes
  // visible at "finalized" only once its slot is finalized). A signature the cluster
  // does not know, or a cluster that cannot say, fails at once.
  Result<PublicRpcTransactionProof> fetch_transaction(const std::string& signature, const net::Patience& patience);

  std::string rpc_url_;
  std::string cluster_;
  crypto::Ed25519KeyPair signer_;
  SolanaRpc rpc_;
  Timeout timeout_;
  std::atomic<bool> confirm_transaction_missing_{false};
};

}  // namespace kestrum::proof_log
