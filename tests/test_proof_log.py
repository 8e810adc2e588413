"""The proof log on an in-process anchor ledger, checked against independent computations."""

import json
import struct

import nacl.signing
import pytest

from kestrum import _core
from samples import SIGNED_AT, SIGNING_KEY, b3, publish_input

SEED = "22" * 32
OTHER_SEED = "33" * 32
ATTESTOR = nacl.signing.SigningKey(bytes.fromhex(SEED)).verify_key.encode()


def envelope(**changes):
    return _core.build_publish_envelope_json(json.dumps(publish_input(**changes)), "s", SIGNING_KEY, SIGNED_AT)


@pytest.fixture
def adaptor():
    return _core.SolanaProofLogAdaptor("solana-local", "prog-1")


def commit(adaptor, env, seed=SEED, **kwargs):
    return json.loads(adaptor.commit_publish_proof(env, seed, "2026-12-13T10:00:00Z", 1765620000, **kwargs))


def signing_bytes(cluster, program, schema, env_hash, cp_hash, root_hash, unix, prev):
    return (b"kestrum:commit_anchor_v1" + struct.pack("<I", len(cluster)) + cluster + struct.pack("<I", len(program))
            + program + bytes([schema]) + env_hash + cp_hash + root_hash + struct.pack("<q", unix) + prev)


def test_commit_matches_independent_computations(adaptor):
    env = envelope()
    assert adaptor.chain_root_hex() == "0" * 64
    result = commit(adaptor, env, prev_entry_hash_hex="ab" * 32)
    assert list(result) == ["proof_log_commitment", "proof_log_receipt"]
    c, r = result["proof_log_commitment"], result["proof_log_receipt"]
    env_hash = b3(env.encode())
    assert c["committed_envelope_hash"] == env_hash.hex()
    assert c["committed_checkpoint_hash"] == "cc" * 32 and c["committed_log_root_hash"] == "dd" * 32
    assert c["attestor_key_ref"] == ATTESTOR.hex() and c["committed_at"] == "2026-12-13T10:00:00Z"
    pda_digest = b3(b"prog-1" + b"mk1_anchor_v1" + ATTESTOR + env_hash)
    assert r == {"entry_id": c["proof_log_entry_id"], "network": "solana-local", "verifier_ref": "prog-1",
                 "inclusion_height": 1, "finalized": True, "locator": pda_digest.hex()}
    tx = json.loads(adaptor.get_transaction_json(c["proof_log_entry_id"]))
    assert list(tx) == ["signature", "cluster", "program_id", "slot", "finalized", "anchor_account_pda",
                        "attestor_signature"]
    account = json.loads(adaptor.get_proof_log_account_json(r["locator"]))
    assert account == {"schema_version": 1, "anchored_envelope_hash": list(env_hash),
                       "anchored_checkpoint_hash": [0xcc] * 32, "anchored_root_hash": [0xdd] * 32,
                       "attestor_pubkey": list(ATTESTOR), "anchored_unix_seconds": 1765620000, "anchored_slot": 1,
                       "prev_anchor_hash": [0xab] * 32, "bump": pda_digest[0]}
    message = signing_bytes(b"solana-local", b"prog-1", 1, env_hash, b"\xcc" * 32, b"\xdd" * 32, 1765620000,
                            b"\xab" * 32)
    signature = bytes.fromhex(tx["attestor_signature"])
    nacl.signing.VerifyKey(ATTESTOR).verify(message, signature)
    expected_id = b3(b"solana-local" + b"prog-1" + struct.pack("<Q", 1) + ATTESTOR + signature + env_hash
                     + b"\xcc" * 32 + b"\xdd" * 32).hex()
    assert tx["signature"] == expected_id
    assert adaptor.chain_root_hex() == "dd" * 32
    assert adaptor.verify_publish_proof(env, json.dumps(c)) is None


def test_signing_bytes_length_example():
    assert len(signing_bytes(b"c", b"p", 1, b"\0" * 32, b"\0" * 32, b"\0" * 32, 0, b"\0" * 32)) == 171


def test_second_commit_and_duplicates(adaptor):
    first = envelope()
    second = envelope(subject_id="pub-2", checkpoint_log_root_hash="ee" * 32)
    commit(adaptor, first)
    result = commit(adaptor, second)
    assert result["proof_log_receipt"]["inclusion_height"] == 2
    assert adaptor.chain_root_hex() == "ee" * 32
    with pytest.raises(ValueError) as info:
        commit(adaptor, first)
    assert str(info.value) == "commit anchor v1: anchor account already initialized"
    assert adaptor.chain_root_hex() == "ee" * 32
    # Another key gives another account address.
    assert commit(adaptor, first, seed=OTHER_SEED)["proof_log_receipt"]["inclusion_height"] == 3


@pytest.mark.parametrize("changes, kwargs, message", [
    (dict(checkpoint_manifest_hash="c" * 62), {}, "commit publish proof log: checkpoint_manifest_hash must be exactly 32 bytes"),
    (dict(checkpoint_manifest_hash="c" * 63), {}, "commit publish proof log: invalid checkpoint_manifest_hash hex: Odd number of digits"),
    (dict(checkpoint_log_root_hash="g" * 64), {},
     "commit publish proof log: invalid checkpoint_log_root_hash hex: Invalid character 'g' at position 0"),
    (dict(checkpoint_log_root_hash="DD" * 32), {}, "commit publish proof log: checkpoint_log_root_hash must be lowercase hex"),
    ({}, {"attestor_key_ref": ATTESTOR.hex().upper()},
     "commit publish proof log: attestor_key_ref must be the hex-encoded attestor public key"),
])
def test_commit_refusals_leave_the_ledger_unchanged(adaptor, changes, kwargs, message):
    with pytest.raises(ValueError) as info:
        commit(adaptor, envelope(**changes), **kwargs)
    assert str(info.value) == message
    assert adaptor.chain_root_hex() == "0" * 64


def test_verification_failures(adaptor):
    env = envelope()
    c = commit(adaptor, env)["proof_log_commitment"]
    other = _core.SolanaProofLogAdaptor("solana-local", "prog-1")
    cases = [
        (adaptor, env, dict(c, proof_log_entry_id="ff" * 32), None, RuntimeError, "proof-log entry not found on chain"),
        (other, env, c, None, RuntimeError, "proof-log entry not found on chain"),
        (adaptor, envelope(subject_id="x"), c, None, ValueError, "proof-log linkage mismatch against envelope"),
        (adaptor, env, dict(c, proof_log_entry_id="  "), None, ValueError, "proof-log linkage mismatch against envelope"),
        (adaptor, env, c, OTHER_SEED, RuntimeError, "proof-log attestor key mismatch"),
        (_core.SolanaProofLogAdaptor("solana-other", "prog-1"), env, c, None, RuntimeError,
         "proof-log entry not found on chain"),
    ]
    for target, e, commitment, other_seed, exc, message in cases:
        key_hex = nacl.signing.SigningKey(bytes.fromhex(other_seed)).verify_key.encode().hex() if other_seed else None
        with pytest.raises(exc) as info:
            target.verify_publish_proof(e, json.dumps(commitment), key_hex)
        assert str(info.value) == f"verify proof log linkage onchain: {message}"
    # committed_at is not examined.
    assert adaptor.verify_publish_proof(env, json.dumps(dict(c, committed_at="whenever"))) is None


def test_reads_and_argument_errors(adaptor):
    assert adaptor.get_transaction_json("unknown") is None
    assert adaptor.get_proof_log_account_json("unknown") is None
    with pytest.raises(TypeError) as info:
        adaptor.verify_publish_proof(envelope(), json.dumps({"proof_log_entry_id": "x"}))
    assert str(info.value).startswith("parse proof-log commitment for local proof-log verification: invalid json: "
                                      "missing field `committed_envelope_hash`")
    with pytest.raises(ValueError, match="^parse hash hex: "):
        adaptor.commit_publish_proof(envelope(), "22", "t", 0)
    with pytest.raises(OverflowError):
        adaptor.commit_publish_proof(envelope(), SEED, "t", 2**63)
    with pytest.raises(TypeError) as info:
        adaptor.commit_publish_proof(envelope(), SEED, "t")
    assert str(info.value) == ("SolanaProofLogAdaptor.commit_publish_proof() missing 1 required positional argument: "
                               "'committed_unix_seconds'")
    with pytest.raises(TypeError):
        adaptor.cluster(1)
