/*
 * Builds, signs and sends a Solana transaction whose memo holds an envelope's hashes, and checks
 * such a memo by fetching it back. The factories load or generate a seed and hand it to
 * with_signer, which holds the endpoint rules, so a rejected URL never yields an adaptor.
 * Publishing runs in a fixed order: fund the signer if needed, fetch a blockhash, sign, send,
 * confirm, read the slot. Verifying compares the commitment with the envelope first and with the
 * chain second. Both go through rpc_request, and the first failing step ends the operation with
 * its error.
 */
#include "adaptors/public_rpc_proof_log.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "codec/base58.hpp"
#include "codec/base64.hpp"
#include "codec/hex.hpp"
#include "files.hpp"
#include "net/url_policy.hpp"

namespace kestrum::adaptors {

namespace {

constexpr std::string_view kContext = "public rpc proof log adaptor";
// Used for reads, confirmation and preflight alike, so that the steps of one publish see the same
// level of chain state. Finalized blocks are the ones Solana does not roll back.
constexpr std::string_view kCommitment = "finalized";

KestrumError invalid(std::string message) {
  return KestrumError::validation(kContext, std::move(message));
}
KestrumError runtime(std::string message) {
  return KestrumError::runtime(kContext, std::move(message));
}

json::Value commitment_config() {
  return json::Value::object({{"commitment", json::Value::text(std::string(kCommitment))}});
}

// Walks `path` from the top of `value`; null when a member is missing or a step is not
// an object.
const json::Value* walk(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (auto key : path) {
    // Checked before each step, so a scalar or null in the middle of a path gives null instead of
    // a member lookup on a non-object. The returned pointer points into `value`, which must
    // outlive it.
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at;
}

// A missing member and one of the wrong type give the same error, so `message` has to fit both
// cases.
Result<std::string> json_path_str(const json::Value& value, std::initializer_list<std::string_view> path,
                                  const char* message) {
  const json::Value* v = walk(value, path);
  if (!v || v->kind != json::Value::Kind::String) return fail(runtime(message));
  return v->string;
}

// Accepts just numbers held as unsigned; a number of another kind fails instead of being
// converted, so a slot or balance is never rounded or wrapped here.
Result<uint64_t> json_path_u64(const json::Value& value, std::initializer_list<std::string_view> path,
                               const char* message) {
  const json::Value* v = walk(value, path);
  if (!v || v->kind != json::Value::Kind::Number || v->number.kind != json::Number::Kind::Unsigned)
    return fail(runtime(message));
  return v->number.u;
}

// Returns null both for an absent member and for one that is not an array, and leaves the error
// text to the caller. An empty array is returned as found.
const json::Value* json_path_array(const json::Value& value, std::string_view key) {
  const json::Value* v = value.is_object() ? value.find(key) : nullptr;
  return v && v->kind == json::Value::Kind::Array ? v : nullptr;
}

}  // namespace

// Emits the low 7 bits and sets the top bit while more remain. For 300, the first pass gives 300 &
// 0x7F = 0x2C with 2 left over, so it writes 0xAC and then 0x02. Zero still writes one byte, 0x00,
// and 65535 takes three.
void append_compact_u16(std::vector<uint8_t>& out, uint16_t value) {
  for (;;) {
    uint8_t low = value & 0x7F;
    value >>= 7;
    if (value == 0) {
      out.push_back(low);
      return;
    }
    out.push_back(low | 0x80);
  }
}

std::vector<uint8_t> memo_transaction_message(const crypto::Ed25519PublicKey& fee_payer,
                                              const std::array<uint8_t, 32>& memo_program,
                                              const std::array<uint8_t, 32>& recent_blockhash, std::string_view memo) {
  // The header counts one required signature, no read-only signers and one read-only non-signer;
  // the 2 is the number of account keys. The keys must follow in that order, payer at index 0 and
  // program at index 1, because the header and the instruction refer to them by position.
  std::vector<uint8_t> m = {1, 0, 1, 2};
  m.insert(m.end(), fee_payer.begin(), fee_payer.end());
  m.insert(m.end(), memo_program.begin(), memo_program.end());
  m.insert(m.end(), recent_blockhash.begin(), recent_blockhash.end());
  m.push_back(1);  // one instruction
  m.push_back(1);  // program: account key 1
  m.push_back(0);  // no accounts
  // The length counts bytes, not characters. A 300-byte memo takes two length bytes, so the whole
  // message is 4 + 96 + 3 + 2 + 300 = 405 bytes.
  append_compact_u16(m, static_cast<uint16_t>(memo.size()));
  m.insert(m.end(), memo.begin(), memo.end());
  return m;
}

Result<std::array<uint8_t, 32>> decode_pubkey(std::string_view text, std::string_view what) {
  auto bytes = codec::base58_decode(text, 32);
  if (!bytes) return fail(invalid("invalid " + std::string(what) + ": " + bytes.error()));
  // The exact size guards the copy below: more bytes would overrun the array, and fewer would
  // leave its tail uninitialised.
  if (bytes->size() != 32) return fail(invalid(std::string(what) + " must decode to 32 bytes"));
  std::array<uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<std::string> extract_memo_payload_text(const json::Value& instruction) {
  // Two shapes are accepted: `parsed` as the memo string itself, or as an object with a string
  // member `memo`. Anything else, including an instruction that was not parsed, ends in the error
  // below.
  const json::Value* parsed = instruction.is_object() ? instruction.find("parsed") : nullptr;
  if (parsed && parsed->kind == json::Value::Kind::String) return parsed->string;
  if (parsed && parsed->is_object()) {
    const json::Value* memo = parsed->find("memo");
    if (memo && memo->kind == json::Value::Kind::String) return memo->string;
  }
  return fail(runtime("memo payload not found in transaction"));
}

// --- construction ------------------------------------------------------------------

Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> PublicRpcSolanaProofLogAdaptor::create(std::string rpc_url,
                                                                                               std::string cluster) {
  // A newly generated key holds no funds, and airdrops are requested on devnet alone, so a mainnet
  // signer made here could not pay a fee. Other unknown cluster names are rejected later, in
  // with_signer.
  if (cluster == "solana-mainnet")
    return fail(invalid("solana-mainnet requires an explicit funded keypair; use from_keypair_path"));
  crypto::Ed25519Seed seed;
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(runtime(std::string("failed to generate Solana signing key: ") + text));
  }
  auto adaptor = with_signer(std::move(rpc_url), std::move(cluster), seed);
  // The result is held in a variable so that the local seed is cleared on success and on failure
  // before returning.
  crypto::wipe_secret(seed.data(), seed.size());
  return adaptor;
}

Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> PublicRpcSolanaProofLogAdaptor::from_keypair_path(
    std::string rpc_url, std::string cluster, const std::string& keypair_path) {
  const std::string quoted = "'" + keypair_path + "'";
  std::string text;
  {
    std::ifstream in(keypair_path, std::ios::binary);
    if (!in)
      return fail(
          KestrumError::io(kContext, "failed to read solana keypair file " + quoted + ": " + os_error(errno).text));
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
  }
  auto bytes = json::parse<std::vector<uint8_t>>(text);
  // Cleared before the parse result is examined, so a file that fails to parse does not leave its
  // text in this string.
  crypto::wipe_secret(text.data(), text.size());
  if (!bytes)
    return fail(
        KestrumError::serialization(kContext, "failed to parse solana keypair file " + quoted + ": " + bytes.error()));
  // Clears the decoded key bytes on each return from here on. It is declared after `bytes` and so
  // is destroyed before it, while the reference to the vector is still valid.
  struct Wipe {
    std::vector<uint8_t>& v;
    ~Wipe() { crypto::wipe_secret(v.data(), v.size()); }
  } wipe{*bytes};
  if (bytes->size() != 64) return fail(invalid("Solana keypair JSON must contain 64 bytes"));
  crypto::Ed25519Seed seed;
  std::copy(bytes->begin(), bytes->begin() + 32, seed.begin());
  // Derives the public key from the first 32 bytes and compares it with the last 32. If the halves
  // disagreed, the adaptor would sign under a different address from the one the file states.
  crypto::Ed25519KeyPair pair(seed);
  bool matches = std::equal(pair.public_key().begin(), pair.public_key().end(), bytes->begin() + 32);
  if (!matches) {
    crypto::wipe_secret(seed.data(), seed.size());
    return fail(invalid("Solana keypair public key does not match secret key"));
  }
  auto adaptor = with_signer(std::move(rpc_url), std::move(cluster), seed);
  crypto::wipe_secret(seed.data(), seed.size());
  return adaptor;
}

// Both factories end here, and a direct caller meets the same checks. They run from general to
// specific, and the adaptor is built only after the last one passes.
Result<std::unique_ptr<PublicRpcSolanaProofLogAdaptor>> PublicRpcSolanaProofLogAdaptor::with_signer(
    std::string rpc_url, std::string cluster, const crypto::Ed25519Seed& seed) {
  if (cluster != "solana-mainnet" && cluster != "solana-devnet")
    return fail(invalid("unsupported Solana cluster: " + cluster));
  auto url = net::parse_url(rpc_url);
  if (!url) return fail(invalid("invalid Solana RPC URL: " + url.error()));
  if (url->host.empty()) return fail(invalid("Solana RPC URL must include a host"));
  if (url->has_user || url->has_password) return fail(invalid("Solana RPC URL must not include embedded credentials"));
  bool loopback_devnet = cluster == "solana-devnet" && url->scheme == "http" && net::is_loopback_host(url->host);
  if (!loopback_devnet) {
    if (url->scheme != "https")
      return fail(invalid("Solana RPC URL must use https; http is allowed only for loopback solana-devnet"));
    if (net::is_internal_rpc_host(url->host))
      return fail(invalid("Solana RPC URL host must not be loopback, private, or link-local"));
    std::string_view own = cluster == "solana-mainnet" ? kMainnetRpcHost : kDevnetRpcHost;
    std::string_view other = cluster == "solana-mainnet" ? kDevnetRpcHost : kMainnetRpcHost;
    // Catches a URL and cluster that were swapped, such as the mainnet endpoint given with
    // solana-devnet, which would send transactions to the wrong chain.
    if (url->host == other && url->host != own)
      return fail(invalid("Solana RPC URL host does not match cluster: " + cluster));
    // Mainnet is pinned to a single host, whereas devnet accepts other https hosts that passed the
    // checks above.
    if (cluster == "solana-mainnet" && url->host != kMainnetRpcHost)
      return fail(invalid("solana-mainnet RPC URL must use the public mainnet endpoint https://" +
                          std::string(kMainnetRpcHost)));
  }
  // The constructor is private, which std::make_unique cannot reach, hence the plain `new`.
  return std::unique_ptr<PublicRpcSolanaProofLogAdaptor>(
      new PublicRpcSolanaProofLogAdaptor(std::move(rpc_url), std::move(cluster), seed));
}

std::string PublicRpcSolanaProofLogAdaptor::signer_pubkey() const {
  return codec::base58_encode(signer_.public_key());
}

// --- requests --------------------------------------------------------------------

Result<json::Value> PublicRpcSolanaProofLogAdaptor::rpc_request(std::string_view method,
                                                                std::vector<json::Value> params) {
  // The id can be constant because each HTTP exchange carries one request and its response, with
  // nothing to match up.
  json::Value request = json::Value::object({{"id", json::Value::unsigned_number(1)},
                                             {"jsonrpc", json::Value::text("2.0")},
                                             {"method", json::Value::text(std::string(method))},
                                             {"params", json::Value::array(std::move(params))}});
  auto body = http_.post_json(rpc_url_, json::to_json(request));
  if (!body) return fail(runtime("failed rpc request: " + body.error()));
  auto response = json::parse<json::Value>(*body);
  if (!response)
    return fail(KestrumError::serialization(kContext, "failed to parse rpc response: " + response.error()));
  // The presence of an `error` member fails the call, so callers only look for `result`. A
  // response that is not an object passes through, and the callers' path lookups then report the
  // missing field.
  if (response->is_object()) {
    if (const json::Value* error = response->find("error"))
      return fail(runtime("rpc returned error: " + json::to_json(*error)));
  }
  return std::move(*response);
}

Result<uint64_t> PublicRpcSolanaProofLogAdaptor::current_slot() {
  auto response = rpc_request("getSlot", {commitment_config()});
  if (!response) return fail(std::move(response.error()));
  return json_path_u64(*response, {"result"}, "getSlot response missing numeric result");
}

// Requires `result.value` to be the JSON boolean true; false, null or a missing member all count
// as not confirmed.
Result<void> PublicRpcSolanaProofLogAdaptor::confirm_transaction(const std::string& signature) {
  auto response = rpc_request("confirmTransaction", {json::Value::text(signature), commitment_config()});
  if (!response) return fail(std::move(response.error()));
  const json::Value* value = walk(*response, {"result", "value"});
  if (!value || value->kind != json::Value::Kind::Bool || !value->boolean)
    return fail(runtime("transaction was not confirmed"));
  return {};
}

// --- commit --------------------------------------------------------------------------

Result<proof_log::ProofLogPublishResult> PublicRpcSolanaProofLogAdaptor::log_publish_proof(
    const envelope::PublishEnvelope& envelope, std::string_view committed_at) {
  // The envelope's own hash is computed here, and the other two are copied from its fields. The
  // returned commitment is filled from this same memo, which is what lets verify_publish_proof
  // compare the two field by field.
  PublicRpcMemoPayload memo{std::string(kMemoPayloadType), cluster_,
                            codec::hex_encode(proof_log::publish_envelope_hash(envelope)),
                            envelope.checkpoint_manifest_hash, envelope.checkpoint_log_root_hash};
  const std::string memo_text = json::to_json(memo);
  const std::string signer = signer_pubkey();

  if (airdrop_enabled()) {
    auto balance_response = rpc_request("getBalance", {json::Value::text(signer), commitment_config()});
    if (!balance_response) return fail(std::move(balance_response.error()));
    auto balance =
        json_path_u64(*balance_response, {"result", "value"}, "getBalance response missing numeric result.value");
    if (!balance) return fail(std::move(balance.error()));
    // Asks for 1,000,000,000 lamports, which is 1 SOL, and only when the balance is exactly zero,
    // so later publishes by the same signer reuse what is left. The airdrop must be confirmed
    // before going on, since the signer pays the transaction fee.
    if (*balance == 0) {
      auto airdrop =
          rpc_request("requestAirdrop", {json::Value::text(signer), json::Value::unsigned_number(1000000000)});
      if (!airdrop) return fail(std::move(airdrop.error()));
      auto airdrop_signature = json_path_str(*airdrop, {"result"}, "requestAirdrop response missing signature result");
      if (!airdrop_signature) return fail(std::move(airdrop_signature.error()));
      if (auto confirmed = confirm_transaction(*airdrop_signature); !confirmed)
        return fail(std::move(confirmed.error()));
    }
  }

  // Fetched after any airdrop because a blockhash stays valid for a short time only, and waiting
  // for funds would use part of it.
  auto blockhash_response = rpc_request("getLatestBlockhash", {commitment_config()});
  if (!blockhash_response) return fail(std::move(blockhash_response.error()));
  auto blockhash_text = json_path_str(*blockhash_response, {"result", "value", "blockhash"},
                                      "getLatestBlockhash response missing result.value.blockhash");
  if (!blockhash_text) return fail(std::move(blockhash_text.error()));
  auto program = decode_pubkey(kMemoProgramId, "memo program id");
  if (!program) return fail(std::move(program.error()));
  auto blockhash = decode_pubkey(*blockhash_text, "recent blockhash");
  if (!blockhash) return fail(std::move(blockhash.error()));

  std::vector<uint8_t> message = memo_transaction_message(signer_.public_key(), *program, *blockhash, memo_text);
  // The signature covers the message alone, so these exact bytes must go into the transaction;
  // building the message again with another blockhash would invalidate it.
  crypto::Ed25519Signature signature = signer_.sign(message);
  std::vector<uint8_t> transaction;
  // The wire form is the signature count, the 64-byte signature and the message. With a 405-byte
  // message that makes 1 + 64 + 405 = 470 bytes.
  append_compact_u16(transaction, 1);
  transaction.insert(transaction.end(), signature.begin(), signature.end());
  transaction.insert(transaction.end(), message.begin(), message.end());
  // Solana identifies a transaction by its first signature, so the id is known before sending and
  // the node's answer can be checked against it.
  const std::string expected_signature = codec::base58_encode(signature);

  // With preflight left on, the node simulates the transaction first and can refuse it before it
  // is broadcast.
  json::Value send_config = json::Value::object({{"encoding", json::Value::text("base64")},
                                                 {"preflightCommitment", json::Value::text(std::string(kCommitment))},
                                                 {"skipPreflight", json::Value::flag(false)}});
  auto sent = rpc_request("sendTransaction", {json::Value::text(codec::base64_encode(transaction)), send_config});
  if (!sent) return fail(std::move(sent.error()));
  auto sent_signature = json_path_str(*sent, {"result"}, "sendTransaction response missing signature result");
  if (!sent_signature) return fail(std::move(sent_signature.error()));
  if (*sent_signature != expected_signature) return fail(runtime("sendTransaction returned an unexpected signature"));
  // From here on the transaction has been accepted by the node, so an error does not mean that
  // nothing was written; calling again sends a further memo.
  if (auto confirmed = confirm_transaction(*sent_signature); !confirmed) return fail(std::move(confirmed.error()));
  // This is the cluster's finalized slot at the time of the query, taken after confirmation.
  auto slot = current_slot();
  if (!slot) return fail(std::move(slot.error()));

  proof_log::ProofLogPublishResult result;
  result.proof_log_commitment = {*sent_signature,
                                 memo.committed_envelope_hash,
                                 memo.committed_checkpoint_hash,
                                 memo.committed_log_root_hash,
                                 std::string(committed_at),
                                 signer};
  result.proof_log_receipt = {*sent_signature, cluster_, std::string(kMemoProgramId), *slot, true, ""};
  return result;
}

// --- verification ------------------------------------------------------------------

Result<void> PublicRpcSolanaProofLogAdaptor::verify_publish_proof(const envelope::PublishEnvelope& envelope,
                                                                  const proof_log::ProofLogCommitment& commitment) {
  // Done first because it needs no network: a commitment that does not fit the envelope is
  // rejected without a request.
  if (!proof_log::verify_proof_log_commitment_linkage(envelope, commitment))
    return fail(runtime("proof-log linkage mismatch against envelope"));
  // The jsonParsed form supplies the `signer` flags, `programId` and `parsed` members read below.
  // The version limit of 0 lets the node return versioned transactions as well as legacy ones.
  json::Value config = json::Value::object({{"commitment", json::Value::text(std::string(kCommitment))},
                                            {"encoding", json::Value::text("jsonParsed")},
                                            {"maxSupportedTransactionVersion", json::Value::unsigned_number(0)}});
  auto response = rpc_request("getTransaction", {json::Value::text(commitment.proof_log_entry_id), config});
  if (!response) return fail(std::move(response.error()));
  const json::Value* result = response->is_object() ? response->find("result") : nullptr;
  if (!result) return fail(runtime("missing transaction result"));
  // A node answers with a null `result` for a transaction it does not find. That passes the check
  // above and is reported here as a missing payload.
  const json::Value* transaction = result->is_object() ? result->find("transaction") : nullptr;
  if (!transaction) return fail(runtime("missing transaction payload"));

  const json::Value* signatures = json_path_array(*transaction, "signatures");
  if (!signatures) return fail(runtime("missing transaction signatures"));
  bool signed_by_entry = false;
  // The loop goes through the whole list even after a match, so a non-string entry fails the check
  // wherever it stands.
  for (const auto& s : signatures->items) {
    if (s.kind != json::Value::Kind::String)
      return fail(KestrumError::serialization(kContext, "transaction signature was not a string"));
    signed_by_entry |= s.string == commitment.proof_log_entry_id;
  }
  if (!signed_by_entry) return fail(runtime("transaction response did not include the expected signature"));
  const json::Value* message = transaction->is_object() ? transaction->find("message") : nullptr;
  if (!message) return fail(runtime("missing transaction message"));
  const json::Value* keys = json_path_array(*message, "accountKeys");
  if (!keys) return fail(runtime("missing transaction account keys"));
  std::vector<std::string> signer_keys;
  for (const auto& key : keys->items) {
    const json::Value* is_signer = key.is_object() ? key.find("signer") : nullptr;
    // Keys that are not marked as signers are skipped without an error; only a signer must have a
    // readable pubkey.
    if (!is_signer || is_signer->kind != json::Value::Kind::Bool || !is_signer->boolean) continue;
    const json::Value* pubkey = key.find("pubkey");
    if (!pubkey || pubkey->kind != json::Value::Kind::String)
      return fail(KestrumError::serialization(kContext, "transaction signer pubkey was not a string"));
    signer_keys.push_back(pubkey->string);
  }
  const json::Value* instructions = json_path_array(*message, "instructions");
  if (!instructions) return fail(runtime("missing transaction instructions"));
  const json::Value* memo_instruction = nullptr;
  // The first top-level instruction addressed to the memo program decides; the break means later
  // memos in the same transaction are not considered.
  for (const auto& instruction : instructions->items) {
    const json::Value* program = instruction.is_object() ? instruction.find("programId") : nullptr;
    if (program && program->kind == json::Value::Kind::String && program->string == kMemoProgramId) {
      memo_instruction = &instruction;
      break;
    }
  }
  if (!memo_instruction) return fail(runtime("memo payload not found in transaction"));
  auto memo_text = extract_memo_payload_text(*memo_instruction);
  if (!memo_text) return fail(std::move(memo_text.error()));
  auto memo = json::parse<PublicRpcMemoPayload>(*memo_text);
  if (!memo) return fail(KestrumError::serialization(kContext, "failed to parse memo payload: " + memo.error()));
  // Anyone can post the same memo text, so matching hashes alone do not show who wrote it. The
  // attestor named in the commitment must be among the keys that signed.
  if (std::find(signer_keys.begin(), signer_keys.end(), commitment.attestor_key_ref) == signer_keys.end())
    return fail(runtime("proof-log attestor key did not sign the transaction"));
  if (memo->type != kMemoPayloadType) return fail(runtime("memo payload type mismatch"));
  // Ties the on-chain memo to the commitment, which the first step compared with the envelope. The
  // cluster is matched against this adaptor's own, so a memo written for devnet does not verify on
  // a mainnet adaptor.
  if (memo->cluster != cluster_ || memo->committed_envelope_hash != commitment.committed_envelope_hash ||
      memo->committed_checkpoint_hash != commitment.committed_checkpoint_hash ||
      memo->committed_log_root_hash != commitment.committed_log_root_hash)
    return fail(runtime("memo payload missing expected proof-log fields"));
  return {};
}

}  // namespace kestrum::adaptors
