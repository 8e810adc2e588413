// Construction (endpoint policy, signer) and commits of the public RPC proof log.
#include "proof_log/public_rpc_proof_log.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cmath>

#include "proof_log/solana/confirmation.hpp"
#include "proof_log/solana/keypair.hpp"
#include "proof_log/solana/transaction.hpp"
#include "codec/base58.hpp"
#include "codec/base64.hpp"
#include "codec/hex.hpp"
#include "net/url_policy.hpp"

namespace kestrum::proof_log {

namespace {

constexpr std::string_view kContext = kRpcContext;
// One SOL, as a SOL is 1,000,000,000 lamports.
constexpr uint64_t kAirdropLamports = 1000000000;

// Validation errors are for input refused before a request is made; the runtime helper below is
// for things that go wrong while working.
KestrumError invalid(std::string message) {
  return KestrumError::validation(kContext, std::move(message));
}
KestrumError runtime(std::string message) {
  return KestrumError::runtime(kContext, std::move(message));
}

// Wipes a seed when the scope ends, whichever way it ends.
struct SeedWipe {
  crypto::Ed25519Seed& seed;
  // Declare the guard right after the seed it refers to: locals are destroyed in reverse order, so
  // the seed still exists when it is wiped.
  ~SeedWipe() { crypto::wipe_secret(seed.data(), seed.size()); }
};

}  // namespace

// --- construction ------------------------------------------------------------------

Result<PublicRpcSolanaProofLogAdaptor::Timeout> PublicRpcSolanaProofLogAdaptor::timeout_from_seconds(double seconds) {
  // The finiteness test is needed for NaN, which would pass both comparisons because each of them
  // is false for it.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
    return fail(invalid("timeout must be a number of seconds above 0 and at most 86400"));
  // Rounding up keeps a tiny positive timeout from becoming zero: 0.0001 seconds gives 0.1, hence
  // 1 millisecond, while 1.5 seconds gives 1500.
  return Timeout(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> PublicRpcSolanaProofLogAdaptor::create(std::string rpc_url,
                                                                                               std::string cluster,
                                                                                               Timeout timeout) {
  // A key generated here has no funds to pay a fee. with_signer itself accepts mainnet, so this
  // test is what keeps a generated key off it.
  if (cluster == "solana-mainnet")
    return fail(invalid("solana-mainnet requires an explicit funded keypair; use from_keypair_path"));
  crypto::Ed25519Seed seed;
  SeedWipe wipe{seed};
  // RAND_bytes reports success only as 1; its failures are 0 or -1, so a plain truth test would
  // take -1 for success.
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(runtime(std::string("failed to generate Solana signing key: ") + text));
  }
  return with_signer(std::move(rpc_url), std::move(cluster), seed, timeout);
}

Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> PublicRpcSolanaProofLogAdaptor::from_keypair_path(
    std::string rpc_url, std::string cluster, const std::string& keypair_path, Timeout timeout) {
  crypto::Ed25519Seed seed;
  // The guard stands before the read, so whatever a failed read has already put in the seed is
  // wiped too.
  SeedWipe wipe{seed};
  if (auto read = read_solana_keypair_file(keypair_path, seed); !read) return fail(std::move(read.error()));
  return with_signer(std::move(rpc_url), std::move(cluster), seed, timeout);
}

// Both factories end here, so the cluster and endpoint policy is the same for a generated key and
// one from a file. The checks run in order from cluster to URL shape to host, and the adaptor is
// built only after all of them pass.
Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> PublicRpcSolanaProofLogAdaptor::with_signer(
    std::string rpc_url, std::string cluster, const crypto::Ed25519Seed& seed, Timeout timeout) {
  if (cluster != "solana-mainnet" && cluster != "solana-devnet")
    return fail(invalid("unsupported Solana cluster: " + cluster));
  auto url = net::parse_url(rpc_url);
  if (!url) return fail(invalid("invalid Solana RPC URL: " + url.error()));
  if (url->host.empty()) return fail(invalid("Solana RPC URL must include a host"));
  if (url->has_user || url->has_password) return fail(invalid("Solana RPC URL must not include embedded credentials"));
  // The host judged here is the one the HTTP client will resolve (ASCII form, no final
  // dot); the connection is judged again by the address it reaches.
  bool loopback_devnet = cluster == "solana-devnet" && url->scheme == "http" && net::is_loopback_host(url->host);
  if (!loopback_devnet) {
    if (url->scheme != "https")
      return fail(invalid("Solana RPC URL must use https; http is allowed only for loopback solana-devnet"));
    if (net::is_internal_rpc_host(url->host)) return fail(internal_host_refused());
    // Devnet may use other https hosts as long as they are not the mainnet one, while the last
    // check below holds mainnet to its single public host.
    std::string_view own = cluster == "solana-mainnet" ? kMainnetRpcHost : kDevnetRpcHost;
    std::string_view other = cluster == "solana-mainnet" ? kDevnetRpcHost : kMainnetRpcHost;
    if (url->host == other && url->host != own)
      return fail(invalid("Solana RPC URL host does not match cluster: " + cluster));
    if (cluster == "solana-mainnet" && url->host != kMainnetRpcHost)
      return fail(invalid("solana-mainnet RPC URL must use the public mainnet endpoint https://" +
                          std::string(kMainnetRpcHost)));
  }
  // The address rule follows the flag that let http through, so a URL admitted as loopback may
  // connect only to loopback addresses.
  net::Endpoint endpoint{*url, loopback_devnet ? net::AddressRule::LoopbackOnly : net::AddressRule::PublicOnly};
  return std::unique_ptr<PublicRpcSolanaProofLogAdaptor>(new PublicRpcSolanaProofLogAdaptor(
      std::move(rpc_url), std::move(cluster), seed, std::move(endpoint), timeout));
}

// log_publish_proof stores this base58 text as attestor_key_ref, whereas entries of the local
// ledger hold the key in hex there.
std::string PublicRpcSolanaProofLogAdaptor::signer_pubkey() const {
  return codec::base58_encode(signer_.public_key());
}

// --- commit --------------------------------------------------------------------------

PublicRpcMemoPayload PublicRpcSolanaProofLogAdaptor::memo_for(const envelope::PublishEnvelope& envelope) const {
  // Committing and finishing both build the memo here, and finishing compares it field by field
  // with the one on chain, so the same envelope and cluster must give the same values each time.
  return {std::string(kMemoPayloadType), cluster_, codec::hex_encode(proof_log::publish_envelope_hash(envelope)),
          envelope.checkpoint_manifest_hash, envelope.checkpoint_log_root_hash};
}

Result<void> PublicRpcSolanaProofLogAdaptor::fund_signer_if_empty(const net::Patience& patience) {
  const std::string signer = signer_pubkey();
  auto balance_response = rpc_.request("getBalance", {json::Value::text(signer), commitment_config()}, patience);
  if (!balance_response) return fail(std::move(balance_response.error()));
  auto balance =
      json_path_u64(*balance_response, {"result", "value"}, "getBalance response missing numeric result.value");
  if (!balance) return fail(std::move(balance.error()));
  // Only a balance of exactly zero leads to an airdrop, so repeated commits do not ask for one
  // while the signer still holds lamports.
  if (*balance != 0) return {};
  auto airdrop = rpc_.request(
      "requestAirdrop", {json::Value::text(signer), json::Value::unsigned_number(kAirdropLamports)}, patience);
  if (!airdrop) return fail(std::move(airdrop.error()));
  auto airdrop_signature = json_path_str(*airdrop, {"result"}, "requestAirdrop response missing signature result");
  if (!airdrop_signature) return fail(std::move(airdrop_signature.error()));
  // The airdrop is waited for, because the memo transaction that follows needs the lamports for
  // its fee. No last valid block height is known for it, hence the nullopt.
  return confirm_transaction(rpc_, {*airdrop_signature, "", std::nullopt}, patience, confirm_transaction_missing_);
}

// Runs in a fixed order: size check, funding, blockhash, signing, sending, confirmation, result.
// An error that carries a "signature" detail means the transaction may exist, and
// finish_publish_proof can take up that signature; an error without it came before sending.
Result<proof_log::ProofLogPublishResult> PublicRpcSolanaProofLogAdaptor::log_publish_proof(
    const envelope::PublishEnvelope& envelope, std::string_view committed_at) {
  // One Patience is shared by every request below, so the timeout bounds the whole commit and not
  // each call.
  net::Patience patience(timeout_);
  const PublicRpcMemoPayload memo = memo_for(envelope);
  const std::string memo_text = json::to_json(memo);
  // The checkpoint hash texts are copied unexamined, so the memo can outgrow a
  // transaction; refuse it before anything is sent or paid for.
  if (memo_text.size() > max_memo_bytes())
    return fail(invalid("memo payload is " + std::to_string(memo_text.size()) +
                        " bytes; a Solana transaction holds at most " + std::to_string(max_memo_bytes())));

  if (airdrop_enabled()) {
    if (auto funded = fund_signer_if_empty(patience); !funded) return fail(std::move(funded.error()));
  }
  // Fetched after funding on purpose: a blockhash is accepted only for a limited number of blocks,
  // and waiting for an airdrop would use some of them up.
  auto blockhash_response = rpc_.request("getLatestBlockhash", {commitment_config()}, patience);
  if (!blockhash_response) return fail(std::move(blockhash_response.error()));
  auto blockhash_text = json_path_str(*blockhash_response, {"result", "value", "blockhash"},
                                      "getLatestBlockhash response missing result.value.blockhash");
  if (!blockhash_text) return fail(std::move(blockhash_text.error()));
  SentTransaction sent;
  // The height is optional, unlike the blockhash: if it is missing or not numeric,
  // last_valid_block_height keeps its initial state and the commit goes on.
  if (uint64_t height; as_u64(json_path(*blockhash_response, {"result", "value", "lastValidBlockHeight"}), height))
    sent.last_valid_block_height = height;
  auto program = decode_pubkey(kMemoProgramId, "memo program id");
  if (!program) return fail(std::move(program.error()));
  // A blockhash is 32 bytes in base58 just like a public key, so the same decoder serves for both.
  auto blockhash = decode_pubkey(*blockhash_text, "recent blockhash");
  if (!blockhash) return fail(std::move(blockhash.error()));
  // The last point where giving up is unambiguous, since the memo transaction has not left the
  // process.
  if (patience.expired())
    return fail(runtime("transaction was not sent: the timeout ran out first; nothing was written"));

  std::vector<uint8_t> message = memo_transaction_message(signer_.public_key(), *program, *blockhash, memo_text);
  crypto::Ed25519Signature signature = signer_.sign(message);
  // On Solana the first signature is the transaction's id, so the id is known before sending and
  // does not depend on the node's answer.
  sent.signature = codec::base58_encode(signature);
  sent.wire_base64 = codec::base64_encode(signed_transaction(signature, message));

  // From here on the transaction may be on its way: no failure leaves the caller
  // without its signature, and nothing is signed again.
  auto with_signature = [&](KestrumError error) {
    return fail(std::move(error).with_detail("signature", sent.signature));
  };
  // The encoding must name the form of wire_base64, since the node takes base58 when none is
  // given. With preflight left on, the node simulates the transaction before forwarding it, and a
  // rejected one comes back as an error here.
  json::Value send_config = json::Value::object({{"encoding", json::Value::text("base64")},
                                                 {"preflightCommitment", json::Value::text(std::string(kCommitment))},
                                                 {"skipPreflight", json::Value::flag(false)}});
  // Separates silence from refusal: an error with this flag still false is an answer from the node
  // and ends the commit, while a set flag leads on to confirmation.
  bool no_response = false;
  auto sent_response =
      rpc_.request("sendTransaction", {json::Value::text(sent.wire_base64), send_config}, patience, &no_response);
  if (!sent_response) {
    // Without any answer the transaction may or may not have arrived; confirmation
    // finds out, sending the identical bytes again while they can still land.
    if (!no_response) return with_signature(std::move(sent_response.error()));
  } else {
    auto sent_signature =
        json_path_str(*sent_response, {"result"}, "sendTransaction response missing signature result");
    if (!sent_signature) return with_signature(std::move(sent_signature.error()));
    // The node must echo the signature computed above; any other value would mean it speaks of a
    // different transaction.
    if (*sent_signature != sent.signature)
      return with_signature(runtime("sendTransaction returned an unexpected signature"));
  }
  if (auto confirmed = confirm_transaction(rpc_, sent, patience, confirm_transaction_missing_); !confirmed)
    return with_signature(std::move(confirmed.error()));
  auto result = finished(memo, committed_at, sent.signature, signer_pubkey(), patience);
  if (!result) return with_signature(std::move(result.error()));
  return result;
}

// Completes a commit from its signature alone, without signing or sending anything new. It
// confirms the transaction, reads its memo back and accepts it only if that memo is this
// envelope's.
Result<proof_log::ProofLogPublishResult> PublicRpcSolanaProofLogAdaptor::finish_publish_proof(
    const envelope::PublishEnvelope& envelope, std::string_view committed_at, const std::string& signature) {
  auto bytes = codec::base58_decode(signature, 64);
  if (!bytes) return fail(invalid("invalid transaction signature: " + bytes.error()));
  // The decoder is called with 64 as its limit, and this test refuses shorter results, such as 63
  // bytes. Both checks come before any request.
  if (bytes->size() != 64) return fail(invalid("transaction signature must decode to 64 bytes"));
  net::Patience patience(timeout_);
  auto with_signature = [&](KestrumError error) { return fail(std::move(error).with_detail("signature", signature)); };
  if (auto confirmed = confirm_transaction(rpc_, {signature, "", std::nullopt}, patience, confirm_transaction_missing_);
      !confirmed)
    return with_signature(std::move(confirmed.error()));
  // The signature must be this envelope's commit; its fee payer is the attestor.
  const PublicRpcMemoPayload memo = memo_for(envelope);
  // Fetched after confirmation, as a transaction still on its way might not be found yet.
  auto proof = fetch_transaction(signature, patience);
  if (!proof) return with_signature(std::move(proof.error()));
  // The emptiness test also protects the front() call below. All five memo fields must match, so a
  // commit of another envelope, or one made for the other cluster, is refused.
  if (proof->signer_keys.empty() || proof->memo.type != memo.type || proof->memo.cluster != memo.cluster ||
      proof->memo.committed_envelope_hash != memo.committed_envelope_hash ||
      proof->memo.committed_checkpoint_hash != memo.committed_checkpoint_hash ||
      proof->memo.committed_log_root_hash != memo.committed_log_root_hash)
    return with_signature(runtime("the transaction does not carry this envelope's proof-log memo"));
  // The attestor is taken from the transaction, not from this adaptor's signer, so an adaptor
  // holding a different key can finish the commit and still name who paid for it.
  auto result = finished(memo, committed_at, signature, proof->signer_keys.front(), patience);
  if (!result) return with_signature(std::move(result.error()));
  return result;
}

Result<proof_log::ProofLogPublishResult> PublicRpcSolanaProofLogAdaptor::finished(const PublicRpcMemoPayload& memo,
                                                                                  std::string_view committed_at,
                                                                                  const std::string& signature,
                                                                                  std::string attestor,
                                                                                  const net::Patience& patience) {
  auto slot_response = rpc_.request("getSlot", {commitment_config()}, patience);
  if (!slot_response) return fail(std::move(slot_response.error()));
  auto slot = json_path_u64(*slot_response, {"result"}, "getSlot response missing numeric result");
  if (!slot) return fail(std::move(slot.error()));
  proof_log::ProofLogPublishResult result;
  // Filled by position with the signature as entry id. The hashes come from the memo built
  // locally, which finish_publish_proof has already matched against the chain.
  result.proof_log_commitment = {signature,
                                 memo.committed_envelope_hash,
                                 memo.committed_checkpoint_hash,
                                 memo.committed_log_root_hash,
                                 std::string(committed_at),
                                 std::move(attestor)};
  // The finalized flag is a literal true, not something looked up here: both callers run
  // confirm_transaction first, and a new caller must do so as well.
  result.proof_log_receipt = {signature, cluster_, std::string(kMemoProgramId), *slot, true, ""};
  return result;
}

}  // namespace kestrum::proof_log
