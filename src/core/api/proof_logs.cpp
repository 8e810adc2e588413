/*
 * Turns text arguments into typed values for two proof logs, an in-process anchor ledger and a
 * Solana cluster reached over RPC, and turns their results back into JSON. Commits and
 * verifications follow one path: parse the publish envelope, parse whatever else the call takes,
 * call the log, then serialise or pass on its verdict. The first failure ends the call, so
 * malformed input never reaches the log. The ledger commit is given its signing seed on each call
 * and wipes it afterwards, while the RPC adaptor is set up with its signer once, in create.
 */
#include "api/proof_logs.hpp"

#include "codec/hex.hpp"
#include "crypto/ed25519.hpp"
#include "proof_log/local_proof_log.hpp"

namespace kestrum::api {

namespace solana_proof_log_adaptor {

namespace {

// A 32-byte secret given as 64 hex digits, wiped when dropped.
struct SecretHash {
  // Starts as zeros, so the destructor has defined bytes to wipe even when no seed was stored.
  Hash32 bytes{};
  ~SecretHash() { crypto::wipe_secret(bytes.data(), bytes.size()); }
};

}  // namespace

std::unique_ptr<proof_log::AnchorLedger> create(std::string_view cluster, std::string_view program_id_value) {
  return std::make_unique<proof_log::AnchorLedger>(
      proof_log::init_anchor_ledger({std::string(cluster), std::string(program_id_value)}));
}

std::string cluster(const proof_log::AnchorLedger& ledger) {
  return ledger.config.cluster;
}

std::string program_id(const proof_log::AnchorLedger& ledger) {
  return ledger.config.program_id;
}

Result<std::string> chain_root_hex(const proof_log::AnchorLedger& ledger) {
  auto root = proof_log::get_chain_root(ledger);
  if (!root) return fail(std::move(root.error()));
  return codec::hex_encode(*root);
}

Result<std::string> commit_publish_proof(const proof_log::AnchorLedger& ledger, std::string_view publish_envelope_json,
                                         std::string_view attestor_signing_seed_hex, std::string_view committed_at,
                                         int64_t committed_unix_seconds,
                                         std::optional<std::string_view> prev_entry_hash_hex,
                                         std::optional<std::string_view> attestor_key_ref) {
  auto envelope =
      json::from_json<envelope::PublishEnvelope>("parse publish envelope for local proof log", publish_envelope_json);
  if (!envelope) return fail(std::move(envelope.error()));
  // Declared before the seed is parsed, so its destructor wipes the key on each later return, the
  // failed ones included.
  SecretHash seed;
  auto parsed_seed = codec::parse_hash32_hex(attestor_signing_seed_hex);
  if (!parsed_seed) return fail(std::move(parsed_seed.error()));
  seed.bytes = *parsed_seed;
  // The assignment above copied the array, so the parse result still holds the seed and has to be
  // wiped by hand; only `seed` cleans up after itself.
  crypto::wipe_secret(parsed_seed->data(), parsed_seed->size());
  // A given ref is taken as it stands and may be any text. Without one, the public key derived
  // from the seed is written as hex, a form verify_publish_proof can read back as the expected
  // attestor.
  std::string attestor = attestor_key_ref ? std::string(*attestor_key_ref)
                                          : codec::hex_encode(crypto::Ed25519KeyPair(seed.bytes).public_key());
  Hash32 prev{};
  if (prev_entry_hash_hex) {
    auto parsed = codec::parse_hash32_hex(*prev_entry_hash_hex);
    // A given hash that does not parse ends the call; it does not fall back to the default link.
    if (!parsed) return fail(std::move(parsed.error()));
    prev = *parsed;
  }
  auto result = proof_log::commit_publish_proof_log(*envelope, ledger, committed_at, attestor, seed.bytes,
                                                    committed_unix_seconds, prev);
  if (!result) return fail(std::move(result.error()));
  return json::to_json(*result);
}

Result<void> verify_publish_proof(const proof_log::AnchorLedger& ledger, std::string_view publish_envelope_json,
                                  std::string_view commitment_json,
                                  std::optional<std::string_view> expected_attestor_pubkey_hex) {
  auto envelope = json::from_json<envelope::PublishEnvelope>("parse publish envelope for local proof-log verification",
                                                             publish_envelope_json);
  if (!envelope) return fail(std::move(envelope.error()));
  auto commitment = json::from_json<proof_log::ProofLogCommitment>(
      "parse proof-log commitment for local proof-log verification", commitment_json);
  if (!commitment) return fail(std::move(commitment.error()));
  // A commitment whose attestor key ref is not a hex key fails here unless the caller passes the
  // expected key. With the default, the key comes from the commitment itself, so only a key passed
  // by the caller pins down who the attestor is.
  auto pubkey = codec::parse_hash32_hex(expected_attestor_pubkey_hex ? *expected_attestor_pubkey_hex
                                                                     : std::string_view(commitment->attestor_key_ref));
  if (!pubkey) return fail(std::move(pubkey.error()));
  // The cluster and program id to compare with come from the ledger's configuration, not from the
  // commitment.
  return proof_log::verify_proof_log_commitment_onchain(*envelope, *commitment, ledger, ledger.config.cluster,
                                                        ledger.config.program_id, *pubkey);
}

Result<std::optional<std::string>> get_transaction_json(const proof_log::AnchorLedger& ledger,
                                                        std::string_view signature) {
  auto tx = proof_log::get_transaction(ledger, signature);
  if (!tx) return fail(std::move(tx.error()));
  // Two layers are unwrapped: the outer one is a failed lookup, returned as an error, and the
  // inner one a lookup that found nothing, returned as an empty optional. `**tx` is reached only
  // past both.
  if (!*tx) return std::optional<std::string>();
  return json::to_json(**tx);
}

Result<std::optional<std::string>> get_proof_log_account_json(const proof_log::AnchorLedger& ledger,
                                                              std::string_view pda) {
  auto account = proof_log::get_anchor_account_by_pda(ledger, pda);
  if (!account) return fail(std::move(account.error()));
  // As in get_transaction_json, finding nothing is an empty result, not an error.
  if (!*account) return std::optional<std::string>();
  return json::to_json(**account);
}

}  // namespace solana_proof_log_adaptor

namespace public_rpc_proof_log_adaptor {

namespace {

// Shared by commit and finish, so a malformed envelope gives the same context from either.
constexpr std::string_view kCommitContext = "parse publish envelope for public RPC proof log";

}  // namespace

Result<std::unique_ptr<Adaptor>> create(std::string_view rpc_url, std::optional<std::string_view> cluster,
                                        std::optional<std::string_view> keypair_path,
                                        std::optional<double> timeout_seconds) {
  // Both branches have to be a Result, so the default is wrapped in one. A number that
  // timeout_from_seconds refuses ends the call before an adaptor is made.
  auto timeout = timeout_seconds ? Adaptor::timeout_from_seconds(*timeout_seconds)
                                 : Result<Adaptor::Timeout>(proof_log::kDefaultTimeout);
  if (!timeout) return fail(std::move(timeout.error()));
  std::string cluster_name(cluster.value_or("solana-devnet"));
  if (keypair_path)
    return Adaptor::from_keypair_path(std::string(rpc_url), cluster_name, std::string(*keypair_path), *timeout);
  return Adaptor::create(std::string(rpc_url), cluster_name, *timeout);
}

std::string cluster(const Adaptor& adaptor) {
  return adaptor.cluster();
}

std::string rpc_url(const Adaptor& adaptor) {
  return adaptor.rpc_url();
}

std::string program_id(const Adaptor& adaptor) {
  return std::string(adaptor.program_id());
}

std::string signer_pubkey(const Adaptor& adaptor) {
  return adaptor.signer_pubkey();
}

// Callers have to expect an empty value here, whereas the ledger's chain_root_hex gives a hex root
// or an error.
std::optional<std::string> chain_root_hex(const Adaptor&) {
  return std::nullopt;
}

Result<std::string> commit_publish_proof(Adaptor& adaptor, std::string_view publish_envelope_json,
                                         std::string_view committed_at, int64_t) {
  auto envelope = json::from_json<envelope::PublishEnvelope>(kCommitContext, publish_envelope_json);
  if (!envelope) return fail(std::move(envelope.error()));
  auto result = adaptor.log_publish_proof(*envelope, committed_at);
  if (!result) return fail(std::move(result.error()));
  return json::to_json(*result);
}

Result<std::string> finish_publish_proof(Adaptor& adaptor, std::string_view publish_envelope_json,
                                         std::string_view committed_at, std::string_view signature) {
  auto envelope = json::from_json<envelope::PublishEnvelope>(kCommitContext, publish_envelope_json);
  if (!envelope) return fail(std::move(envelope.error()));
  // The signature goes on as it came; it is not decoded or checked in this function.
  auto result = adaptor.finish_publish_proof(*envelope, committed_at, std::string(signature));
  if (!result) return fail(std::move(result.error()));
  return json::to_json(*result);
}

Result<void> verify_publish_proof(Adaptor& adaptor, std::string_view publish_envelope_json,
                                  std::string_view commitment_json) {
  auto envelope = json::from_json<envelope::PublishEnvelope>(
      "parse publish envelope for public RPC proof-log verification", publish_envelope_json);
  if (!envelope) return fail(std::move(envelope.error()));
  // This reader accepts either shape and yields a plain commitment, so the check below is the same
  // for both. The ledger's verify_publish_proof parses a bare commitment only.
  auto commitment = proof_log::read_commitment_or_publish_result(
      "parse proof-log commitment for public RPC proof-log verification", commitment_json);
  if (!commitment) return fail(std::move(commitment.error()));
  return adaptor.verify_publish_proof(*envelope, *commitment);
}

}  // namespace public_rpc_proof_log_adaptor

}  // namespace kestrum::api
