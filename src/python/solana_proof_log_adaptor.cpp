// The host class SolanaProofLogAdaptor: the proof log on an in-process anchor ledger.
#include "functions.hpp"

#include <memory>

#include "codec/hex.hpp"
#include "crypto/ed25519.hpp"
#include "proof_log/local_proof_log.hpp"

namespace kestrum::py {

namespace {

constexpr const char* kSolana = "SolanaProofLogAdaptor";
constexpr Param kSolanaNewParams[] = {{"cluster"}, {"program_id_value"}};
// Positions matter: solana_commit_publish_proof reads these as a[0] to a[5], with the two optional
// entries last.
constexpr Param kCommitParams[] = {
    {"publish_envelope_json"},  {"attestor_signing_seed_hex"}, {"committed_at"},
    {"committed_unix_seconds"}, {"prev_entry_hash_hex", true}, {"attestor_key_ref", true}};
constexpr Param kVerifyProofParams[] = {
    {"publish_envelope_json"}, {"commitment_json"}, {"expected_attestor_pubkey_hex", true}};
constexpr Param kSignatureParams[] = {{"signature"}};
constexpr Param kPdaParams[] = {{"pda"}};

// The reference is const for all methods, the commit included, so the config set in solana_new
// stays as it was given.
const proof_log::AnchorLedger& client_of(PyObject* self) {
  return held<proof_log::AnchorLedger>(self);
}

// A 32-byte value given as 64 hex digits, wiped when dropped.
struct SecretHash {
  // Zeroed at the start, so the destructor has defined bytes to wipe even when the call ends
  // before a seed is stored.
  Hash32 bytes{};
  // Runs on every way out of the scope, early error returns and exceptions included. A plain fill
  // here could be dropped by the optimizer because the memory is never read again, so wipe_secret
  // shouldn't be swapped for one.
  ~SecretHash() { crypto::wipe_secret(bytes.data(), bytes.size()); }
};

// Builds the ledger from the two texts and moves it into an object on the heap that the Python
// instance owns. init_anchor_ledger returns a ledger directly, so the only errors checked here are
// those of the arguments.
PyObject* solana_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view cluster, program_id;
    if (!match({"__new__", kSolanaNewParams, kSolana}, args, kwargs, a) || !arg_str(a[0], "cluster", cluster) ||
        !arg_str(a[1], "program_id_value", program_id))
      return nullptr;
    return new_holder(type, std::make_unique<proof_log::AnchorLedger>(
                                proof_log::init_anchor_ledger({std::string(cluster), std::string(program_id)})));
  });
}

PyObject* solana_cluster(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_argument_method(kSolana, "cluster", args, nargs, kwnames,
                            [&] { return to_py_str(client_of(self).config.cluster); });
}

PyObject* solana_program_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_argument_method(kSolana, "program_id", args, nargs, kwnames,
                            [&] { return to_py_str(client_of(self).config.program_id); });
}

// Unlike the public adaptor's method of this name, this one asks the ledger for a root. A ledger
// error raises and is not reported as None.
PyObject* solana_chain_root_hex(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_argument_method(kSolana, "chain_root_hex", args, nargs, kwnames, [&]() -> PyObject* {
    auto root = proof_log::get_chain_root(client_of(self));
    if (!root) return py_err(root.error());
    return to_py_str(codec::hex_encode(*root));
  });
}

// Prepares four inputs in turn: the envelope, the signing seed, the attestor name and the previous
// entry hash. The ledger is called only after all of them are ready, so bad input raises without a
// commit being tried.
PyObject* solana_commit_publish_proof(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view envelope_json, seed_hex, committed_at;
    int64_t unix_seconds;
    std::optional<std::string_view> prev_hex, key_ref;
    if (!match({"commit_publish_proof", kCommitParams, kSolana}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "publish_envelope_json", envelope_json) ||
        !arg_str(a[1], "attestor_signing_seed_hex", seed_hex) || !arg_str(a[2], "committed_at", committed_at) ||
        !arg_i64(a[3], "committed_unix_seconds", unix_seconds) || !arg_opt_str(a[4], "prev_entry_hash_hex", prev_hex) ||
        !arg_opt_str(a[5], "attestor_key_ref", key_ref))
      return nullptr;
    envelope::PublishEnvelope envelope;
    if (!from_json("parse publish envelope for local proof log", envelope_json, envelope)) return nullptr;
    // Declared after the envelope is parsed, so a bad envelope ends the call before the seed's hex
    // is decoded at all.
    SecretHash seed;
    auto parsed_seed = codec::parse_hash32_hex(seed_hex);
    if (!parsed_seed) return py_err(parsed_seed.error());
    seed.bytes = *parsed_seed;
    // parsed_seed still holds its own copy after the assignment above, and SecretHash knows
    // nothing of it. It is wiped at once so that only seed.bytes remains for the steps below.
    crypto::wipe_secret(parsed_seed->data(), parsed_seed->size());
    // Without a key_ref the attestor is the hex of the public key derived from the seed: 32 bytes
    // become 64 digits, a form that solana_verify_publish_proof can parse back. A given key_ref is
    // used as it stands.
    std::string attestor =
        key_ref ? std::string(*key_ref) : codec::hex_encode(crypto::Ed25519KeyPair(seed.bytes).public_key());
    // An omitted hash reaches the commit as 32 zero bytes, the same as passing 64 zero digits. A
    // hash that is given but doesn't parse raises and doesn't fall back to zeros.
    Hash32 prev{};
    if (prev_hex) {
      auto parsed = codec::parse_hash32_hex(*prev_hex);
      if (!parsed) return py_err(parsed.error());
      prev = *parsed;
    }
    auto result = proof_log::commit_publish_proof_log(envelope, client_of(self), committed_at, attestor, seed.bytes,
                                                    unix_seconds, prev);
    if (!result) return py_err(result.error());
    return to_json(*result);
  });
}

// Returns None on success and raises on failure, as the public adaptor does. The commitment text
// is read straight into a ProofLogCommitment, without the reader that also takes a whole publish
// result.
PyObject* solana_verify_publish_proof(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view envelope_json, commitment_json;
    std::optional<std::string_view> key_hex;
    if (!match({"verify_publish_proof", kVerifyProofParams, kSolana}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "publish_envelope_json", envelope_json) || !arg_str(a[1], "commitment_json", commitment_json) ||
        !arg_opt_str(a[2], "expected_attestor_pubkey_hex", key_hex))
      return nullptr;
    envelope::PublishEnvelope envelope;
    proof_log::ProofLogCommitment commitment;
    if (!from_json("parse publish envelope for local proof-log verification", envelope_json, envelope) ||
        !from_json("parse proof-log commitment for local proof-log verification", commitment_json, commitment))
      return nullptr;
    // With no expected key, the commitment's own attestor_key_ref is parsed as one. That works
    // when it is 64 hex digits, as after a commit without key_ref; a free-form name such as
    // "release-key" raises here unless the caller passes the key. The view points into commitment,
    // which must stay alive until the parse is done.
    auto pubkey = codec::parse_hash32_hex(key_hex ? *key_hex : std::string_view(commitment.attestor_key_ref));
    if (!pubkey) return py_err(pubkey.error());
    const auto& client = client_of(self);
    // The cluster and program id to check against come from this object's own config, so the
    // caller can't pass others.
    auto verified = proof_log::verify_proof_log_commitment_onchain(envelope, commitment, client, client.config.cluster,
                                                                 client.config.program_id, *pubkey);
    if (!verified) return py_err(verified.error());
    Py_RETURN_NONE;
  });
}

// Has three outcomes: an exception for a failed lookup, None for no transaction, and JSON text for
// one that was found.
PyObject* solana_get_transaction_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view signature;
    if (!match({"get_transaction_json", kSignatureParams, kSolana}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "signature", signature))
      return nullptr;
    auto tx = proof_log::get_transaction(client_of(self), signature);
    if (!tx) return py_err(tx.error());
    // The outer result was checked above; this tests the inner value, which is empty when nothing
    // matches. Only after both tests is the double dereference below valid.
    if (!*tx) Py_RETURN_NONE;
    return to_json(**tx);
  });
}

// Works as solana_get_transaction_json does, with the account's pda as the lookup key.
PyObject* solana_get_proof_log_account_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view pda;
    if (!match({"get_proof_log_account_json", kPdaParams, kSolana}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "pda", pda))
      return nullptr;
    auto account = proof_log::get_anchor_account_by_pda(client_of(self), pda);
    if (!account) return py_err(account.error());
    // An empty inner value means that no account was found, which Python sees as None and not as
    // an error.
    if (!*account) Py_RETURN_NONE;
    return to_json(**account);
  });
}

// Defaults appear here as text only; =None has to match the entries marked true in kCommitParams
// and kVerifyProofParams.
PyMethodDef solana_methods[] = {
    {"cluster", as_cfunction(solana_cluster), kFastCallFlags, "cluster($self)\n--\n\n"},
    {"program_id", as_cfunction(solana_program_id), kFastCallFlags, "program_id($self)\n--\n\n"},
    {"chain_root_hex", as_cfunction(solana_chain_root_hex), kFastCallFlags, "chain_root_hex($self)\n--\n\n"},
    {"commit_publish_proof", as_cfunction(solana_commit_publish_proof), kFastCallFlags,
     "commit_publish_proof($self, publish_envelope_json, attestor_signing_seed_hex, committed_at, "
     "committed_unix_seconds, prev_entry_hash_hex=None, attestor_key_ref=None)\n--\n\n"},
    {"verify_publish_proof", as_cfunction(solana_verify_publish_proof), kFastCallFlags,
     "verify_publish_proof($self, publish_envelope_json, commitment_json, expected_attestor_pubkey_hex=None)\n--\n\n"},
    {"get_transaction_json", as_cfunction(solana_get_transaction_json), kFastCallFlags,
     "get_transaction_json($self, signature)\n--\n\n"},
    {"get_proof_log_account_json", as_cfunction(solana_get_proof_log_account_json), kFastCallFlags,
     "get_proof_log_account_json($self, pda)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The new and dealloc entries must agree on the held type, AnchorLedger, since the slots erase it
// to void pointers.
PyType_Slot solana_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(solana_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_holder<proof_log::AnchorLedger>)},
    {Py_tp_methods, solana_methods},
    {Py_tp_doc, const_cast<char*>("SolanaProofLogAdaptor(cluster, program_id_value)\n--\n\n"
                                  "A proof log on an in-process anchor ledger owned by this object.")},
    {0, nullptr},
};

// No base-type flag is set, so the class can't be subclassed from Python.
PyType_Spec solana_spec = {
    "kestrum._core.SolanaProofLogAdaptor", sizeof(Holder<proof_log::AnchorLedger>), 0, Py_TPFLAGS_DEFAULT, solana_slots,
};

}  // namespace

// The caller owns the returned type; on failure it is nullptr with an exception set.
PyObject* make_solana_proof_log_adaptor_type() {
  return PyType_FromSpec(&solana_spec);
}

}  // namespace kestrum::py
