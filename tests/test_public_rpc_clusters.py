"""The public RPC proof log against a stand-in that behaves like today's clusters:
confirmTransaction is gone, transactions become visible at "finalized" only after a
lag, endpoints rate-limit, transactions get dropped or fail on chain. Whatever happens,
a commit never loses the signature of a transaction it sent and never pays twice."""

import base64
import json
import signal
import time

import pytest
from solders.transaction import Transaction

from samples import b3
from standin import Adaptor, StandIn, clear_proxies, envelope

clear_proxies()


@pytest.fixture
def cluster():
    c = StandIn(mode="today")
    yield c
    c.close()


def sent_transactions(cluster):
    return [b["params"][0] for b in cluster.bodies() if b["method"] == "sendTransaction"]


def signature_of(wire):
    return str(Transaction.from_bytes(base64.b64decode(wire)).signatures[0])


def test_commit_and_verify_with_finalization_lag_and_a_rate_limit(cluster):
    cluster.configure(lag=2.5, busy=[{"method": "getSignatureStatuses", "status": 429, "retry_after": 1, "times": 1}])
    adaptor = Adaptor(cluster.url, timeout=30)
    env = envelope()
    result = json.loads(adaptor.commit_publish_proof(env, "2026-12-13T10:00:00Z", 0))
    assert adaptor.verify_publish_proof(env, json.dumps(result)) is None

    methods = cluster.methods()
    # The airdrop is confirmed the same way before the memo is sent; confirmTransaction
    # is asked once, learnt missing, and not asked again.
    assert methods[:3] == ["getBalance", "requestAirdrop", "confirmTransaction"]
    assert methods.count("confirmTransaction") == 1
    assert methods.count("sendTransaction") == 1
    assert "getSignatureStatuses" in methods and methods[-2:] == ["getSlot", "getTransaction"]
    status_polls = [b for b in cluster.bodies() if b["method"] == "getSignatureStatuses"]
    assert status_polls[0]["params"][1] == {"searchTransactionHistory": True}
    # Polling waits between requests, growing: no request storm while the slot finalizes.
    assert len(status_polls) < 20
    commitment = result["proof_log_commitment"]
    assert commitment["proof_log_entry_id"] == signature_of(sent_transactions(cluster)[0])
    assert commitment["committed_envelope_hash"] == b3(env.encode()).hex()
    assert cluster.ledger() == [json.dumps({
        "type": "kestrum_proof_log_commitment_v1", "cluster": "solana-devnet",
        "committed_envelope_hash": b3(env.encode()).hex(), "committed_checkpoint_hash": "cc" * 32,
        "committed_log_root_hash": "dd" * 32}, separators=(",", ":"))]


def test_transient_failures_are_retried_within_the_deadline(cluster):
    adaptor = Adaptor(cluster.url, timeout=30)
    cluster.fund(adaptor.signer_pubkey())
    cluster.configure(busy=[{"method": "getBalance", "status": 503, "retry_after": None, "times": 2},
                            {"method": "sendTransaction", "status": 429, "retry_after": 1, "times": 1},
                            {"method": "getSlot", "status": 429, "retry_after": 0, "times": 1}])
    env = envelope()
    result = json.loads(adaptor.commit_publish_proof(env, "t", 0))
    methods = cluster.methods()
    assert methods.count("getBalance") == 3
    # The rate-limited send is repeated with the identical bytes: one transaction, one memo.
    sent = sent_transactions(cluster)
    assert len(sent) == 2 and sent[0] == sent[1]
    assert len(cluster.ledger()) == 1
    assert result["proof_log_commitment"]["proof_log_entry_id"] == signature_of(sent[0])


@pytest.mark.parametrize("busy, expected", [
    ({"method": "getBalance", "status": 429, "retry_after": 3600, "times": 1}, "HTTP status 429"),
    ({"method": "getBalance", "status": 500, "retry_after": None, "times": 1}, "HTTP status 500"),
])
def test_failures_that_are_not_retried(cluster, busy, expected):
    cluster.configure(busy=[busy])
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        Adaptor(cluster.url, timeout=30).commit_publish_proof(envelope(), "t", 0)
    assert str(info.value) == (f"public rpc proof log adaptor: failed rpc request: {expected} for url "
                               f"({cluster.url})")
    assert cluster.methods() == ["getBalance"]
    # A Retry-After past the deadline fails at once instead of waiting for nothing.
    assert time.monotonic() - started < 25


def test_a_transaction_that_never_lands_keeps_its_signature_and_is_finished_later(cluster):
    adaptor = Adaptor(cluster.url, timeout=3)
    cluster.fund(adaptor.signer_pubkey())
    cluster.configure(drop="all", lag=1)
    env = envelope()
    with pytest.raises(RuntimeError) as info:
        adaptor.commit_publish_proof(env, "2026-12-13T10:00:00Z", 0)
    sent = sent_transactions(cluster)
    signature = signature_of(sent[0])
    assert str(info.value) == ("public rpc proof log adaptor: transaction was not confirmed within 3 s "
                               f"(signature {signature})")
    assert info.value.signature == signature
    # Re-sent while it could still land, always the identical signed bytes.
    assert len(sent) >= 2 and set(sent) == {sent[0]}
    assert cluster.ledger() == []

    # The transaction lands after all; finishing the commit sends nothing new.
    cluster.control("_release")
    before = len(cluster.requests())
    finished = json.loads(Adaptor(cluster.url, timeout=30).finish_publish_proof(
        env, "2026-12-13T10:00:00Z", info.value.signature))
    later = [b["method"] for b in cluster.bodies()[before:]]
    assert "sendTransaction" not in later and "requestAirdrop" not in later
    commitment = finished["proof_log_commitment"]
    # Finished by another adaptor: the attestor is still the key that signed.
    assert commitment["proof_log_entry_id"] == signature
    assert commitment["attestor_key_ref"] == adaptor.signer_pubkey()
    assert commitment["committed_at"] == "2026-12-13T10:00:00Z"
    assert finished["proof_log_receipt"]["entry_id"] == signature
    assert len(cluster.ledger()) == 1
    assert adaptor.verify_publish_proof(env, json.dumps(finished)) is None


def test_a_transaction_whose_blockhash_expired_is_reported_safe_to_commit_again(cluster):
    adaptor = Adaptor(cluster.url, timeout=60)
    cluster.fund(adaptor.signer_pubkey())
    cluster.configure(drop="all", slot_seconds=0.005)  # a blockhash lives 150 blocks: under a second
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        adaptor.commit_publish_proof(envelope(), "t", 0)
    signature = signature_of(sent_transactions(cluster)[0])
    assert str(info.value) == ("public rpc proof log adaptor: transaction was not confirmed: it expired before it "
                               f"landed (signature {signature}); nothing was written, so committing again is safe")
    assert info.value.signature == signature
    assert time.monotonic() - started < 30  # found out long before the deadline
    assert "getBlockHeight" in cluster.methods()
    assert cluster.ledger() == []


def test_a_transaction_that_failed_on_chain(cluster):
    adaptor = Adaptor(cluster.url, timeout=30)
    cluster.fund(adaptor.signer_pubkey(), 10**9)
    cluster.configure(fail_execution=True)
    with pytest.raises(RuntimeError) as info:
        adaptor.commit_publish_proof(envelope(), "t", 0)
    signature = signature_of(sent_transactions(cluster)[0])
    assert str(info.value) == ('public rpc proof log adaptor: transaction failed on chain: '
                               '{"InstructionError":[0,"ComputationalBudgetExceeded"]}')
    assert info.value.signature == signature
    assert cluster.ledger() == []
    # The fee was charged: the failure is real, not reported for work that succeeded.
    balance = cluster.rpc("getBalance", [adaptor.signer_pubkey(), {}])["result"]["value"]
    assert balance == 10**9 - 5000


def test_a_send_whose_answer_is_lost_is_confirmed_not_repeated(cluster):
    adaptor = Adaptor(cluster.url, timeout=30)
    cluster.fund(adaptor.signer_pubkey())
    cluster.configure(hang_up=[{"method": "sendTransaction", "times": 1}])
    result = json.loads(adaptor.commit_publish_proof(envelope(), "t", 0))
    sent = sent_transactions(cluster)
    assert set(sent) == {sent[0]}
    assert result["proof_log_commitment"]["proof_log_entry_id"] == signature_of(sent[0])
    assert len(cluster.ledger()) == 1


def test_verification_waits_for_finalization(cluster):
    adaptor = Adaptor(cluster.url, timeout=1)
    cluster.fund(adaptor.signer_pubkey())
    cluster.configure(drop="all")
    env = envelope()
    with pytest.raises(RuntimeError) as info:
        adaptor.commit_publish_proof(env, "t", 0)
    # It lands now and is finalized 2.5 s later; verification waits for it.
    cluster.configure(lag=2.5)
    cluster.control("_release")
    commitment = {"proof_log_entry_id": info.value.signature, "committed_envelope_hash": b3(env.encode()).hex(),
                  "committed_checkpoint_hash": "cc" * 32, "committed_log_root_hash": "dd" * 32,
                  "committed_at": "t", "attestor_key_ref": adaptor.signer_pubkey()}
    patient = Adaptor(cluster.url, timeout=30)
    before = len(cluster.requests())
    assert patient.verify_publish_proof(env, json.dumps(commitment)) is None
    assert [b["method"] for b in cluster.bodies()[before:]].count("getTransaction") >= 2
    # A signature the cluster has never seen is not waited for.
    unknown = dict(commitment, proof_log_entry_id="1" * 64)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as failure:
        patient.verify_publish_proof(env, json.dumps(unknown))
    assert str(failure.value) == "public rpc proof log adaptor: missing transaction payload"
    assert time.monotonic() - started < 15


def test_verification_reads_the_json_encoding_too(cluster):
    adaptor = Adaptor(cluster.url, timeout=30)
    env = envelope()
    result = adaptor.commit_publish_proof(env, "t", 0)
    cluster.configure(shape="json")
    assert adaptor.verify_publish_proof(env, result) is None
    commitment = json.loads(result)["proof_log_commitment"]
    tx = cluster.rpc("getTransaction", [commitment["proof_log_entry_id"], {}])["result"]
    assert isinstance(tx["transaction"]["message"]["accountKeys"][0], str)


def test_finishing_checks_the_envelope_and_the_signature(cluster):
    adaptor = Adaptor(cluster.url, timeout=30)
    env = envelope()
    signature = json.loads(adaptor.commit_publish_proof(env, "t", 0))["proof_log_commitment"]["proof_log_entry_id"]
    with pytest.raises(RuntimeError) as info:
        adaptor.finish_publish_proof(envelope(subject_id="another"), "t", signature)
    assert str(info.value) == ("public rpc proof log adaptor: the transaction does not carry this envelope's "
                               "proof-log memo")
    assert info.value.signature == signature
    for text, message in [("0OIl", "invalid transaction signature: provided string contained invalid character "
                                   "'0' at byte 0"),
                          ("abc", "transaction signature must decode to 64 bytes")]:
        with pytest.raises(ValueError) as info:
            adaptor.finish_publish_proof(env, "t", text)
        assert str(info.value) == f"public rpc proof log adaptor: {message}"
    assert len(cluster.ledger()) == 1


def test_ctrl_c_stops_a_waiting_commit_and_keeps_the_signature(cluster):
    adaptor = Adaptor(cluster.url, timeout=60)
    cluster.fund(adaptor.signer_pubkey())
    cluster.configure(drop="all")
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    started = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            adaptor.commit_publish_proof(envelope(), "t", 0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert time.monotonic() - started < 30  # stopped by the signal, not by the deadline
    assert info.value.signature == signature_of(sent_transactions(cluster)[0])
