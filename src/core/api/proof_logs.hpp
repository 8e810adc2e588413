// The members of the module's two proof-log classes: SolanaProofLogAdaptor (an
// in-process anchor ledger) and PublicRpcSolanaProofLogAdaptor (memo transactions on a
// Solana cluster).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "proof_log/anchor_ledger.hpp"
#include "proof_log/public_rpc_proof_log.hpp"

namespace kestrum::api {

namespace solana_proof_log_adaptor {

std::unique_ptr<proof_log::AnchorLedger> create(std::string_view cluster, std::string_view program_id_value);
std::string cluster(const proof_log::AnchorLedger& ledger);
std::string program_id(const proof_log::AnchorLedger& ledger);
Result<std::string> chain_root_hex(const proof_log::AnchorLedger& ledger);
// The attestor key ref defaults to the hex public key of the attestor's seed, the link
// to a previous entry to 32 zero bytes.
Result<std::string> commit_publish_proof(const proof_log::AnchorLedger& ledger, std::string_view publish_envelope_json,
                                         std::string_view attestor_signing_seed_hex, std::string_view committed_at,
                                         int64_t committed_unix_seconds,
                                         std::optional<std::string_view> prev_entry_hash_hex,
                                         std::optional<std::string_view> attestor_key_ref);
// The expected attestor defaults to the commitment's attestor key ref.
Result<void> verify_publish_proof(const proof_log::AnchorLedger& ledger, std::string_view publish_envelope_json,
                                  std::string_view commitment_json,
                                  std::optional<std::string_view> expected_attestor_pubkey_hex);
Result<std::optional<std::string>> get_transaction_json(const proof_log::AnchorLedger& ledger,
                                                        std::string_view signature);
Result<std::optional<std::string>> get_proof_log_account_json(const proof_log::AnchorLedger& ledger,
                                                              std::string_view pda);

}  // namespace solana_proof_log_adaptor

namespace public_rpc_proof_log_adaptor {

using Adaptor = proof_log::PublicRpcSolanaProofLogAdaptor;

// A cluster defaults to "solana-devnet", a timeout to kDefaultTimeout; a keypair path
// gives the signer, otherwise a fresh one is made.
Result<std::unique_ptr<Adaptor>> create(std::string_view rpc_url, std::optional<std::string_view> cluster,
                                        std::optional<std::string_view> keypair_path,
                                        std::optional<double> timeout_seconds);
std::string cluster(const Adaptor& adaptor);
std::string rpc_url(const Adaptor& adaptor);
std::string program_id(const Adaptor& adaptor);
std::string signer_pubkey(const Adaptor& adaptor);
// A public cluster has no local chain root.
std::optional<std::string> chain_root_hex(const Adaptor& adaptor);
// `committed_unix_seconds` is accepted for the interface's sake: the cluster keeps its
// own time.
Result<std::string> commit_publish_proof(Adaptor& adaptor, std::string_view publish_envelope_json,
                                         std::string_view committed_at, int64_t committed_unix_seconds);
Result<std::string> finish_publish_proof(Adaptor& adaptor, std::string_view publish_envelope_json,
                                         std::string_view committed_at, std::string_view signature);
// The commitment alone, or a whole publish result.
Result<void> verify_publish_proof(Adaptor& adaptor, std::string_view publish_envelope_json,
                                  std::string_view commitment_json);

}  // namespace public_rpc_proof_log_adaptor

}  // namespace kestrum::api
