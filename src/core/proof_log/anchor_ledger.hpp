// An in-process model of the anchor program: one anchor account per anchored publish
// envelope, with transaction ids, slots, account addresses and attestor signatures
// shaped as a chain would give them, and no network access.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "crypto/ed25519.hpp"
#include "error.hpp"
#include "hash32.hpp"
#include "json/fields.hpp"

namespace kestrum::proof_log {

struct AnchorLedgerConfig {
  std::string cluster;
  std::string program_id;
};

struct AnchorCommitV1Request {
  Hash32 anchored_envelope_hash{};
  Hash32 anchored_checkpoint_hash{};
  Hash32 anchored_root_hash{};
  Hash32 prev_anchor_hash{};
  int64_t anchored_unix_seconds = 0;
  uint8_t schema_version = 1;
};

struct TxResult {
  std::string signature;
  std::string cluster;
  std::string program_id;
  uint64_t slot = 0;
  bool finalized = true;
  std::string anchor_account_pda;
  std::string attestor_signature;

  static constexpr std::string_view json_name = "TxResult";
  static constexpr auto json_fields() {
    using T = TxResult;
    using json::field;
    return std::tuple{field("signature", &T::signature),
                      field("cluster", &T::cluster),
                      field("program_id", &T::program_id),
                      field("slot", &T::slot),
                      field("finalized", &T::finalized),
                      field("anchor_account_pda", &T::anchor_account_pda),
                      field("attestor_signature", &T::attestor_signature)};
  }
};

struct AnchorAccountV1 {
  uint8_t schema_version = 1;
  Hash32 anchored_envelope_hash{};
  Hash32 anchored_checkpoint_hash{};
  Hash32 anchored_root_hash{};
  Hash32 attestor_pubkey{};
  int64_t anchored_unix_seconds = 0;
  uint64_t anchored_slot = 0;
  Hash32 prev_anchor_hash{};
  uint8_t bump = 0;

  static constexpr std::string_view json_name = "AnchorAccountV1";
  static constexpr auto json_fields() {
    using A = AnchorAccountV1;
    using json::field;
    return std::tuple{field("schema_version", &A::schema_version),
                      field("anchored_envelope_hash", &A::anchored_envelope_hash),
                      field("anchored_checkpoint_hash", &A::anchored_checkpoint_hash),
                      field("anchored_root_hash", &A::anchored_root_hash),
                      field("attestor_pubkey", &A::attestor_pubkey),
                      field("anchored_unix_seconds", &A::anchored_unix_seconds),
                      field("anchored_slot", &A::anchored_slot),
                      field("prev_anchor_hash", &A::prev_anchor_hash),
                      field("bump", &A::bump)};
  }
};

struct AnchorCommitRecord {
  TxResult tx;
  AnchorAccountV1 account;
};

// A client of the ledger. Copies share the records and the chain root.
struct AnchorLedger {
  struct Ledger {
    std::mutex mutex;
    std::map<std::string, AnchorCommitRecord> records;  // by transaction signature
    std::map<std::string, std::string, std::less<>> signature_by_account;  // by account address
  };
  struct Root {
    std::mutex mutex;
    Hash32 value{};
  };
  AnchorLedgerConfig config;
  std::shared_ptr<Ledger> ledger;
  std::shared_ptr<Root> latest_root;
};

AnchorLedger init_anchor_ledger(AnchorLedgerConfig config);

// "kestrum:commit_anchor_v1", the length-prefixed cluster and program id, then the
// request's fields.
std::string commit_anchor_v1_signing_bytes(std::string_view cluster, std::string_view program_id,
                                           const AnchorCommitV1Request& request);

// hex(BLAKE3(program_id || "mk1_anchor_v1" || attestor key || envelope hash)) and the
// digest's first byte.
std::pair<std::string, uint8_t> derive_anchor_account_pda(std::string_view program_id, const Hash32& attestor_pubkey,
                                                          const Hash32& anchored_envelope_hash);

// Records one anchor (context "commit anchor v1"); one account per address.
Result<TxResult> commit_anchor_v1(const AnchorLedger& client, const crypto::Ed25519KeyPair& key,
                                  const AnchorCommitV1Request& request);

Result<std::optional<TxResult>> get_transaction(const AnchorLedger& client, std::string_view signature);
Result<std::optional<AnchorAccountV1>> get_anchor_account_by_pda(const AnchorLedger& client, std::string_view pda);
Result<Hash32> get_chain_root(const AnchorLedger& client);

// The attestor's signature over the signing bytes rebuilt from the transaction and the
// account; anything malformed is false.
bool verify_anchor_transaction_signature(const TxResult& tx, const AnchorAccountV1& account);

}  // namespace kestrum::proof_log
