/*
 * Keeps an in-memory ledger of signed anchor commitments. A commit derives an account id, signs a
 * canonical byte string, and then, under the ledger lock, refuses duplicates, assigns the next
 * slot and stores the record. Records are held by transaction signature, and a second map leads
 * from account id to that signature, so an account lookup takes two steps. The latest root has its
 * own mutex and can be read without waiting for the ledger. Verification needs no ledger: it
 * rebuilds the signed bytes from a transaction and its account.
 */
#include "proof_log/anchor_ledger.hpp"

#include <cstring>

#include "codec/hex.hpp"
#include "crypto/blake3.hpp"

namespace kestrum::proof_log {

namespace {

void append_u32le(std::string& out, uint32_t v) {
  // Shifting fixes the byte order whatever the machine: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void append_u64le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void append_bytes(std::string& out, const uint8_t* data, size_t size) {
  out.append(reinterpret_cast<const char*>(data), size);
}

void append_hash(std::string& out, const Hash32& h) {
  append_bytes(out, h.data(), h.size());
}

// The result is the hex BLAKE3 digest of the commit's data, which serves as the record's key; the
// attestor's Ed25519 signature is only one of its inputs. The slot is another, which ties the key
// to a position in the ledger.
std::string transaction_signature(const AnchorLedgerConfig& config, uint64_t slot, const Hash32& attestor,
                                  const crypto::Ed25519Signature& signature, const AnchorCommitV1Request& request) {
  std::string bytes = config.cluster + config.program_id;
  append_u64le(bytes, slot);
  append_hash(bytes, attestor);
  append_bytes(bytes, signature.data(), signature.size());
  append_hash(bytes, request.anchored_envelope_hash);
  append_hash(bytes, request.anchored_checkpoint_hash);
  append_hash(bytes, request.anchored_root_hash);
  return codec::hex_encode(crypto::blake3(as_bytes(bytes)));
}

}  // namespace

// The ledger and root are held by shared pointers, so copies of the returned object work on the
// same records and locks.
AnchorLedger init_anchor_ledger(AnchorLedgerConfig config) {
  return AnchorLedger{std::move(config), std::make_shared<AnchorLedger::Ledger>(),
                      std::make_shared<AnchorLedger::Root>()};
}

std::string commit_anchor_v1_signing_bytes(std::string_view cluster, std::string_view program_id,
                                           const AnchorCommitV1Request& r) {
  // The fixed prefix separates these bytes from other messages signed with the same key. Field
  // order and widths are part of the signature: a change here makes signatures already issued fail
  // verification.
  std::string out = "kestrum:commit_anchor_v1";
  // Length prefixes keep the boundary between the two texts unambiguous: "ab" with "c" and "a"
  // with "bc" would otherwise sign the same bytes. The fields after them have fixed widths and
  // need none.
  append_u32le(out, static_cast<uint32_t>(cluster.size()));
  out += cluster;
  append_u32le(out, static_cast<uint32_t>(program_id.size()));
  out += program_id;
  out += static_cast<char>(r.schema_version);
  append_hash(out, r.anchored_envelope_hash);
  append_hash(out, r.anchored_checkpoint_hash);
  append_hash(out, r.anchored_root_hash);
  append_u64le(out, static_cast<uint64_t>(r.anchored_unix_seconds));
  append_hash(out, r.prev_anchor_hash);
  return out;
}

std::pair<std::string, uint8_t> derive_anchor_account_pda(std::string_view program_id, const Hash32& attestor_pubkey,
                                                          const Hash32& anchored_envelope_hash) {
  crypto::Blake3 h;
  h.update(program_id.data(), program_id.size());
  // 13 is the length of the literal without its terminating null.
  h.update("mk1_anchor_v1", 13);
  h.update(attestor_pubkey.data(), attestor_pubkey.size());
  h.update(anchored_envelope_hash.data(), anchored_envelope_hash.size());
  Hash32 digest = h.finalize();
  // The second value is the first digest byte, the same byte that the first two hex digits show.
  // The id depends on program, attestor and envelope hash only, so one attestor can anchor an
  // envelope once per program, even with a different root or checkpoint.
  return {codec::hex_encode(digest), digest[0]};
}

Result<TxResult> commit_anchor_v1(const AnchorLedger& client, const crypto::Ed25519KeyPair& key,
                                  const AnchorCommitV1Request& request) {
  constexpr std::string_view context = "commit anchor v1";
  if (request.schema_version != 1) return fail(KestrumError::validation(context, "unsupported schema_version"));
  const Hash32& attestor = key.public_key();
  auto [pda, bump] = derive_anchor_account_pda(client.config.program_id, attestor, request.anchored_envelope_hash);

  // The signature covers the request alone: it is made before the ledger is locked, so
  // that commits on several threads sign at once.
  std::string signing_bytes = commit_anchor_v1_signing_bytes(client.config.cluster, client.config.program_id, request);
  crypto::Ed25519Signature signature = key.sign(as_bytes(signing_bytes));

  std::lock_guard ledger_lock(client.ledger->mutex);
  // The check and the later insertion share one lock, so of two threads committing the same
  // envelope only one succeeds; the other has signed for nothing but changes no state.
  if (client.ledger->signature_by_account.contains(pda))
    return fail(KestrumError::validation(context, "anchor account already initialized"));
  // Commits only add records, so the size gives consecutive slots: 1 for an empty ledger, 3 after
  // two commits. Reading it under the lock keeps two commits from taking the same slot.
  const uint64_t slot = client.ledger->records.size() + 1;
  TxResult tx{
      .signature = transaction_signature(client.config, slot, attestor, signature, request),
      .cluster = client.config.cluster,
      .program_id = client.config.program_id,
      .slot = slot,
      .finalized = true,
      .anchor_account_pda = pda,
      .attestor_signature = codec::hex_encode(signature),
  };
  AnchorAccountV1 account{
      .schema_version = 1,
      .anchored_envelope_hash = request.anchored_envelope_hash,
      .anchored_checkpoint_hash = request.anchored_checkpoint_hash,
      .anchored_root_hash = request.anchored_root_hash,
      .attestor_pubkey = attestor,
      .anchored_unix_seconds = request.anchored_unix_seconds,
      .anchored_slot = slot,
      .prev_anchor_hash = request.prev_anchor_hash,
      .bump = bump,
  };
  {
    // Taken while the ledger lock is held. Code that needs both must use this order to avoid a
    // deadlock. The root follows commit order, not anchored_unix_seconds.
    std::lock_guard root_lock(client.latest_root->mutex);
    client.latest_root->value = request.anchored_root_hash;
  }
  // Both maps change under the one ledger lock, so a reader does not see an account whose record
  // is absent.
  client.ledger->signature_by_account[pda] = tx.signature;
  client.ledger->records[tx.signature] = AnchorCommitRecord{tx, account};
  return tx;
}

Result<std::optional<TxResult>> get_transaction(const AnchorLedger& client, std::string_view signature) {
  std::lock_guard lock(client.ledger->mutex);
  auto it = client.ledger->records.find(std::string(signature));
  // An unknown signature is a successful result holding an empty optional, not a failure.
  if (it == client.ledger->records.end()) return std::optional<TxResult>{};
  return std::optional<TxResult>{it->second.tx};
}

Result<std::optional<AnchorAccountV1>> get_anchor_account_by_pda(const AnchorLedger& client, std::string_view pda) {
  std::lock_guard lock(client.ledger->mutex);
  auto found = client.ledger->signature_by_account.find(pda);
  if (found == client.ledger->signature_by_account.end()) return std::optional<AnchorAccountV1>{};
  // at() would throw on a missing key; it relies on commit_anchor_v1 having written both maps
  // together.
  return std::optional<AnchorAccountV1>{client.ledger->records.at(found->second).account};
}

Result<Hash32> get_chain_root(const AnchorLedger& client) {
  std::lock_guard lock(client.latest_root->mutex);
  // Before the first commit this is the value the root was created with.
  return client.latest_root->value;
}

bool verify_anchor_transaction_signature(const TxResult& tx, const AnchorAccountV1& account) {
  // The values are matched by position, and the four hashes share a type, so a swapped pair would
  // compile and make verification fail.
  AnchorCommitV1Request request{account.anchored_envelope_hash, account.anchored_checkpoint_hash,
                                account.anchored_root_hash,     account.prev_anchor_hash,
                                account.anchored_unix_seconds,  account.schema_version};
  std::string bytes = commit_anchor_v1_signing_bytes(tx.cluster, tx.program_id, request);
  auto signature = codec::hex_decode_exact<64>(tx.attestor_signature);
  // Text that does not decode to exactly 64 bytes counts as an invalid signature, not as an error.
  if (!signature) return false;
  return crypto::ed25519_verify(account.attestor_pubkey, as_bytes(bytes), *signature);
}

}  // namespace kestrum::proof_log
