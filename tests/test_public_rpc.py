"""The proof log on a public Solana cluster, against a loopback stand-in that behaves
as the cluster was first specified (confirmTransaction answered, transactions visible
at once): construction, endpoint policy, keypair files, commits and verification."""

import base64
import json
import os

import nacl.signing
import pytest
from solders.keypair import Keypair
from solders.pubkey import Pubkey
from solders.transaction import Transaction

from kestrum import _core
from samples import b3
from standin import DEVNET, MAINNET, MEMO, Adaptor, StandIn, clear_proxies, envelope, solana_keypair_numbers

clear_proxies()


@pytest.fixture
def double():
    d = StandIn()
    yield d
    d.close()


@pytest.fixture
def keypair_file(tmp_path):
    def write(numbers, name="id.json"):
        path = tmp_path / name
        path.write_text(json.dumps(numbers))
        return str(path)

    return write


# --- construction ----------------------------------------------------------------


@pytest.mark.parametrize("url, cluster, message", [
    ("http://127.0.0.1:8899", "solana-mainnet", "solana-mainnet requires an explicit funded keypair; use from_keypair_path"),
    ("https://127.0.0.1/", None, "Solana RPC URL host must not be loopback, private, or link-local"),
    ("http://10.0.0.5/", None, "Solana RPC URL must use https; http is allowed only for loopback solana-devnet"),
    ("https://user@rpc.example.com/", None, "Solana RPC URL must not include embedded credentials"),
    ("https://:secret@rpc.example.com/", None, "Solana RPC URL must not include embedded credentials"),
    (f"https://{MAINNET}/", "solana-devnet", "Solana RPC URL host does not match cluster: solana-devnet"),
    ("http://localhost:8899", "testnet", "unsupported Solana cluster: testnet"),
    ("http://localhost:8899", "Solana-Devnet", "unsupported Solana cluster: Solana-Devnet"),
    ("https://[fe80::1]/", None, "Solana RPC URL host must not be loopback, private, or link-local"),
    ("https://2130706433/", None, "Solana RPC URL host must not be loopback, private, or link-local"),
    ("https://0x7f.1/", None, "Solana RPC URL host must not be loopback, private, or link-local"),
    ("https://[::ffff:127.0.0.1]/", None, "Solana RPC URL host must not be loopback, private, or link-local"),
    ("https://[::ffff:10.1.2.3]/", None, "Solana RPC URL host must not be loopback, private, or link-local"),
    ("https://app.localhost/", None, "Solana RPC URL host must not be loopback, private, or link-local"),
    ("https://[fd00::1]/", None, "Solana RPC URL host must not be loopback, private, or link-local"),
    ("https://169.254.169.254/", None, "Solana RPC URL host must not be loopback, private, or link-local"),
    ("http://[fe80::1]/", None, "Solana RPC URL must use https; http is allowed only for loopback solana-devnet"),
])
def test_endpoint_policy_refusals(url, cluster, message):
    with pytest.raises(ValueError) as info:
        Adaptor(url, cluster)
    assert type(info.value) is ValueError
    assert str(info.value) == f"public rpc proof log adaptor: {message}"


def test_unparsable_urls():
    for url in ("not a url", "https://h:99999/", "https://a b/"):
        with pytest.raises(ValueError, match="^public rpc proof log adaptor: invalid Solana RPC URL: "):
            Adaptor(url)


@pytest.mark.parametrize("url", ["http://127.0.0.1:1/", "http://LOCALHOST:8899", "http://[::1]:8899/",
                                 "https://rpc.example.com/", f"https://{DEVNET}", "https://localhost.example.com/",
                                 "https://172.32.0.1/"])
def test_devnet_urls_accepted(url):
    adaptor = Adaptor(url)
    assert adaptor.cluster() == "solana-devnet"
    assert adaptor.rpc_url() == url
    assert adaptor.program_id() == MEMO
    assert adaptor.chain_root_hex() is None
    assert len(Pubkey.from_string(adaptor.signer_pubkey()).__bytes__()) == 32


def test_mainnet_needs_keypair_and_public_host(keypair_file):
    path = keypair_file(solana_keypair_numbers())
    adaptor = Adaptor(f"https://{MAINNET}/", "solana-mainnet", path)
    assert adaptor.signer_pubkey() == str(Keypair.from_seed(bytes(range(32))).pubkey())
    with pytest.raises(ValueError) as info:
        Adaptor("https://rpc.example.com/", "solana-mainnet", path)
    assert str(info.value) == ("public rpc proof log adaptor: solana-mainnet RPC URL must use the public mainnet "
                               f"endpoint https://{MAINNET}")
    with pytest.raises(ValueError) as info:
        Adaptor(f"https://{DEVNET}/", "solana-mainnet", path)
    assert str(info.value) == "public rpc proof log adaptor: Solana RPC URL host does not match cluster: solana-mainnet"


def test_keypair_file_problems(keypair_file, tmp_path):
    good = solana_keypair_numbers()
    tampered = good[:32] + [good[32] ^ 1] + good[33:]
    cases = [
        (keypair_file(good[:63], "short.json"), ValueError, "Solana keypair JSON must contain 64 bytes"),
        (keypair_file(tampered, "tampered.json"), ValueError, "Solana keypair public key does not match secret key"),
    ]
    for path, exc, message in cases:
        with pytest.raises(exc) as info:
            Adaptor("http://127.0.0.1:8899", None, path)
        assert type(info.value) is exc
        if message:
            assert str(info.value) == f"public rpc proof log adaptor: {message}"
    with pytest.raises(TypeError) as info:
        Adaptor("http://127.0.0.1:8899", None, keypair_file(good[:63] + [256], "bad.json"))
    assert str(info.value).startswith(f"public rpc proof log adaptor: failed to parse solana keypair file "
                                      f"'{tmp_path / 'bad.json'}': invalid value: integer `256`, expected u8")
    with pytest.raises(OSError) as info:
        Adaptor("http://127.0.0.1:8899", None, str(tmp_path / "missing.json"))
    assert str(info.value) == (f"public rpc proof log adaptor: failed to read solana keypair file "
                               f"'{tmp_path / 'missing.json'}': No such file or directory (os error 2)")


def test_keypair_files_are_read_like_every_other_file(keypair_file, tmp_path):
    good = keypair_file(solana_keypair_numbers(), "good.json")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "latin1.json").write_bytes(b"[1,2,\xe9]")
    (tmp_path / "big.json").write_text("[" + " " * 20000 + "]")
    cases = [
        (str(tmp_path), "path must reference a regular file"),
        (str(fifo), "path must reference a regular file"),  # does not block
        ("/dev/zero", "path must reference a regular file"),  # is not read until memory runs out
        (good + "\0.ignored", "file name contained an unexpected NUL byte"),  # does not cut the name
        (str(tmp_path / "latin1.json"), "stream did not contain valid UTF-8"),
        (str(tmp_path / "big.json"), "file is larger than 16384 bytes"),
    ]
    for path, reason in cases:
        with pytest.raises(OSError) as info:
            Adaptor("http://127.0.0.1:8899", None, path)
        assert type(info.value) is OSError, path
        assert str(info.value) == f"public rpc proof log adaptor: failed to read solana keypair file '{path}': {reason}"
    # A keypair file reached through a symbolic link is the operator's own choice.
    link = tmp_path / "link.json"
    link.symlink_to(good)
    assert Adaptor("http://127.0.0.1:8899", None, str(link)).signer_pubkey() == Adaptor(
        "http://127.0.0.1:8899", None, good).signer_pubkey()
    # Pretty-printed files, as other tools write them, are read.
    pretty = tmp_path / "pretty.json"
    pretty.write_text(json.dumps(solana_keypair_numbers(), indent=4))
    assert Adaptor("http://127.0.0.1:8899", None, str(pretty)).signer_pubkey() == str(
        Keypair.from_seed(bytes(range(32))).pubkey())


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf"), 86401])
def test_timeout_must_be_a_sensible_number_of_seconds(timeout):
    with pytest.raises(ValueError) as info:
        Adaptor("http://127.0.0.1:8899", timeout=timeout)
    assert str(info.value) == ("public rpc proof log adaptor: timeout must be a number of seconds above 0 and at "
                               "most 86400")
    with pytest.raises(TypeError, match="^argument 'timeout': "):
        Adaptor("http://127.0.0.1:8899", timeout="90")
    assert Adaptor("http://127.0.0.1:8899", timeout=0.5).cluster() == "solana-devnet"


# --- commit ----------------------------------------------------------------------


def test_commit_writes_a_memo_transaction(double):
    double.configure(slot_seconds=1e9)  # the slot stays where it starts
    adaptor = Adaptor(double.url)
    env = envelope()
    result = json.loads(adaptor.commit_publish_proof(env, "2026-12-13T10:00:00Z", 1765620000))
    assert double.methods() == ["getBalance", "requestAirdrop", "confirmTransaction", "getLatestBlockhash",
                                "sendTransaction", "confirmTransaction", "getSlot"]
    bodies = [r["body"] for r in double.requests()]
    assert all(r["content_type"] == "application/json" for r in double.requests())
    assert bodies[6] == '{"id":1,"jsonrpc":"2.0","method":"getSlot","params":[{"commitment":"finalized"}]}'
    send = json.loads(bodies[4])
    assert bodies[4].endswith(',{"encoding":"base64","preflightCommitment":"finalized","skipPreflight":false}]}')
    tx = Transaction.from_bytes(base64.b64decode(send["params"][0]))
    assert tx.verify_with_results() == [True]
    memo = bytes(tx.message.instructions[0].data).decode()
    expected_memo = {"type": "kestrum_proof_log_commitment_v1", "cluster": "solana-devnet",
                     "committed_envelope_hash": b3(env.encode()).hex(), "committed_checkpoint_hash": "cc" * 32,
                     "committed_log_root_hash": "dd" * 32}
    assert memo == json.dumps(expected_memo, separators=(",", ":")) == expected_memo_text(env)
    assert [str(k) for k in tx.message.account_keys] == [adaptor.signer_pubkey(), MEMO]
    commitment, receipt = result["proof_log_commitment"], result["proof_log_receipt"]
    assert commitment["proof_log_entry_id"] == str(tx.signatures[0])
    assert commitment["attestor_key_ref"] == adaptor.signer_pubkey()
    assert commitment["committed_at"] == "2026-12-13T10:00:00Z"
    assert receipt == {"entry_id": str(tx.signatures[0]), "network": "solana-devnet", "verifier_ref": MEMO,
                       "inclusion_height": 4242, "finalized": True, "locator": ""}
    # Both a bare commitment and the whole result verify.
    assert adaptor.verify_publish_proof(env, json.dumps(commitment)) is None
    assert adaptor.verify_publish_proof(env, json.dumps(result)) is None
    assert double.ledger() == [expected_memo_text(env)]


def expected_memo_text(env, cluster="solana-devnet"):
    return json.dumps({"type": "kestrum_proof_log_commitment_v1", "cluster": cluster,
                       "committed_envelope_hash": b3(env.encode()).hex(), "committed_checkpoint_hash": "cc" * 32,
                       "committed_log_root_hash": "dd" * 32}, separators=(",", ":"))


def test_funded_signer_skips_the_airdrop(double, keypair_file):
    adaptor = Adaptor(double.url, None, keypair_file(solana_keypair_numbers()))
    double.fund(adaptor.signer_pubkey())
    adaptor.commit_publish_proof(envelope(), "t", 0)
    assert double.methods() == ["getBalance", "getLatestBlockhash", "sendTransaction", "confirmTransaction", "getSlot"]


@pytest.mark.parametrize("overrides, exc, message", [
    ({"getBalance": {"jsonrpc": "2.0", "id": 1, "error": {"message": "boom", "code": -32000}}}, RuntimeError,
     'rpc returned error: {"code":-32000,"message":"boom"}'),
    ({"getBalance": {"jsonrpc": "2.0", "id": 1, "error": None}}, RuntimeError, "rpc returned error: null"),
    ({"getBalance": {"jsonrpc": "2.0", "id": 1, "result": {"value": -1}}}, RuntimeError,
     "getBalance response missing numeric result.value"),
    ({"getSlot": {"jsonrpc": "2.0", "id": 1, "result": 1.5}}, RuntimeError, "getSlot response missing numeric result"),
    ({"getSlot": {"jsonrpc": "2.0", "id": 1, "result": -1}}, RuntimeError, "getSlot response missing numeric result"),
    ({"getLatestBlockhash": {"jsonrpc": "2.0", "id": 1, "result": {"value": {}}}}, RuntimeError,
     "getLatestBlockhash response missing result.value.blockhash"),
    ({"getLatestBlockhash": {"jsonrpc": "2.0", "id": 1, "result": {"value": {"blockhash": "0OIl"}}}}, ValueError,
     "invalid recent blockhash: provided string contained invalid character '0' at byte 0"),
    ({"getLatestBlockhash": {"jsonrpc": "2.0", "id": 1, "result": {"value": {"blockhash": "abc"}}}}, ValueError,
     "recent blockhash must decode to 32 bytes"),
    ({"sendTransaction": {"jsonrpc": "2.0", "id": 1, "result": "other"}}, RuntimeError,
     "sendTransaction returned an unexpected signature"),
    ({"requestAirdrop": {"_raw": "not json"}}, TypeError, None),
    ({"getBalance": {"_status": 500, "_raw": "{}"}}, RuntimeError, None),
])
def test_commit_failures(double, overrides, exc, message):
    double.configure(overrides=overrides)
    with pytest.raises(exc) as info:
        Adaptor(double.url).commit_publish_proof(envelope(), "t", 0)
    assert type(info.value) is exc
    # Only a failure after the transaction was sent carries its signature.
    sent = [b for b in double.bodies() if b["method"] == "sendTransaction"]
    if sent:
        tx = Transaction.from_bytes(base64.b64decode(sent[0]["params"][0]))
        assert info.value.signature == str(tx.signatures[0])
    else:
        assert not hasattr(info.value, "signature")
    text = str(info.value)
    assert text.startswith("public rpc proof log adaptor: ")
    if message:
        assert text == f"public rpc proof log adaptor: {message}"
    elif exc is TypeError:
        assert text.startswith("public rpc proof log adaptor: failed to parse rpc response: ")
    else:
        assert text.startswith("public rpc proof log adaptor: failed rpc request: ")


def test_unconfirmed_transaction(double):
    adaptor = Adaptor(double.url)
    double.fund(adaptor.signer_pubkey())
    double.configure(confirm=False)
    with pytest.raises(RuntimeError) as info:
        adaptor.commit_publish_proof(envelope(), "t", 0)
    assert str(info.value) == "public rpc proof log adaptor: transaction was not confirmed"
    assert double.methods() == ["getBalance", "getLatestBlockhash", "sendTransaction", "confirmTransaction"]
    # The transaction was sent: its signature is not lost.
    tx = Transaction.from_bytes(base64.b64decode(double.bodies()[2]["params"][0]))
    assert info.value.signature == str(tx.signatures[0])


def test_memos_that_cannot_fit_a_transaction_are_refused_before_anything_is_sent(double):
    adaptor = Adaptor(double.url)
    double.fund(adaptor.signer_pubkey())
    base = json.loads(envelope())
    # The checkpoint hash texts are copied unexamined; grow one until the memo reaches
    # the largest a transaction can hold, then one byte past it.
    fixed = len(expected_memo_text(envelope())) - 64
    largest = 1062
    for size, fits in [(largest, True), (largest + 1, False), (70000, False)]:
        env = json.dumps(dict(base, checkpoint_manifest_hash="c" * (size - fixed)), separators=(",", ":"))
        before = len(double.requests())
        if fits:
            result = json.loads(adaptor.commit_publish_proof(env, "t", 0))
            sent = [b for b in double.bodies() if b["method"] == "sendTransaction"][-1]
            assert len(base64.b64decode(sent["params"][0])) == 1232
            assert result["proof_log_commitment"]["committed_checkpoint_hash"] == "c" * (size - fixed)
            continue
        with pytest.raises(ValueError) as info:
            adaptor.commit_publish_proof(env, "t", 0)
        assert str(info.value) == (f"public rpc proof log adaptor: memo payload is {size} bytes; a Solana "
                                   f"transaction holds at most {largest}")
        assert len(double.requests()) == before
    assert len(double.ledger()) == 1


def test_unreachable_endpoint():
    with pytest.raises(RuntimeError, match="^public rpc proof log adaptor: failed rpc request: "):
        Adaptor("http://127.0.0.1:1/").commit_publish_proof(envelope(), "t", 0)


# --- verification --------------------------------------------------------------------


@pytest.fixture
def committed(double):
    adaptor = Adaptor(double.url)
    env = envelope()
    result = json.loads(adaptor.commit_publish_proof(env, "t", 0))
    return adaptor, env, result["proof_log_commitment"]


def store(double, signature, transaction):
    double.control("_store", {signature: transaction})


def test_verification_failures(double, committed):
    adaptor, env, c = committed
    signature = c["proof_log_entry_id"]
    with pytest.raises(RuntimeError) as info:
        adaptor.verify_publish_proof(envelope(subject_id="x"), json.dumps(c))
    assert str(info.value) == "public rpc proof log adaptor: proof-log linkage mismatch against envelope"
    with pytest.raises(RuntimeError) as info:
        adaptor.verify_publish_proof(env, json.dumps(dict(c, proof_log_entry_id="unknown")))
    assert str(info.value) == "public rpc proof log adaptor: missing transaction payload"
    with pytest.raises(RuntimeError) as info:
        adaptor.verify_publish_proof(env, json.dumps(dict(c, attestor_key_ref=str(Keypair().pubkey()))))
    assert str(info.value) == "public rpc proof log adaptor: proof-log attestor key did not sign the transaction"
    assert adaptor.verify_publish_proof(env, json.dumps(dict(c, committed_at="changed"))) is None

    tx = double.rpc("getTransaction", [signature, {}])["result"]

    def with_memo(memo_value):
        t = json.loads(json.dumps(tx))
        t["transaction"]["message"]["instructions"][0]["parsed"] = memo_value
        return t

    memo = json.loads(tx["transaction"]["message"]["instructions"][0]["parsed"])
    cases = [
        (with_memo(json.dumps(dict(memo, cluster="solana-mainnet"))), RuntimeError,
         "memo payload missing expected proof-log fields"),
        (with_memo(json.dumps(dict(memo, type="other"))), RuntimeError, "memo payload type mismatch"),
        (with_memo({"memo": json.dumps(memo)}), None, None),
        (with_memo(json.dumps({k: v for k, v in memo.items() if k != "committed_log_root_hash"})), TypeError,
         "failed to parse memo payload: missing field `committed_log_root_hash`"),
        (with_memo("not json"), TypeError, "failed to parse memo payload: expected ident"),
        (with_memo(12), RuntimeError, "memo payload not found in transaction"),
        (dict(tx, transaction=dict(tx["transaction"], signatures=[])), RuntimeError,
         "transaction response did not include the expected signature"),
        (dict(tx, transaction=dict(tx["transaction"], signatures=[1])), TypeError,
         "transaction signature was not a string"),
        (dict(tx, transaction={"signatures": [signature]}), RuntimeError, "missing transaction message"),
        (dict(tx, transaction={"signatures": [signature], "message": {}}), RuntimeError,
         "missing transaction account keys"),
        (dict(tx, transaction={"signatures": [signature], "message": {"accountKeys": []}}), RuntimeError,
         "missing transaction instructions"),
        (dict(tx, transaction={"signatures": [signature], "message": {"accountKeys": [], "instructions": []}}),
         RuntimeError, "memo payload not found in transaction"),
        ({"slot": 1}, RuntimeError, "missing transaction payload"),
    ]
    for stored, exc, message in cases:
        store(double, signature, stored)
        if exc is None:
            assert adaptor.verify_publish_proof(env, json.dumps(c)) is None
            continue
        with pytest.raises(exc) as info:
            adaptor.verify_publish_proof(env, json.dumps(c))
        assert str(info.value).startswith(f"public rpc proof log adaptor: {message}"), message


def test_commitment_json_forms(committed):
    adaptor, env, c = committed
    with pytest.raises(TypeError) as info:
        adaptor.verify_publish_proof(env, "[]")
    assert str(info.value).startswith("parse proof-log commitment for public RPC proof-log verification: ")
    with pytest.raises(TypeError) as info:
        adaptor.verify_publish_proof(env, json.dumps({k: v for k, v in c.items() if k != "attestor_key_ref"}))
    assert str(info.value) == ("parse proof-log commitment for public RPC proof-log verification: "
                               "missing field `attestor_key_ref`")


def test_a_commitment_with_a_repeated_key_is_refused_by_both_proof_logs(committed):
    adaptor, env, c = committed
    bare = json.dumps(c)[:-1] + ',"proof_log_entry_id":"' + c["proof_log_entry_id"] + '"}'
    result = '{"proof_log_commitment":' + bare + '}'
    twice = '{"proof_log_commitment":' + json.dumps(c) + ',"proof_log_commitment":' + json.dumps(c) + '}'
    prefix = "parse proof-log commitment for public RPC proof-log verification: "
    for text, field in [(bare, "proof_log_entry_id"), (result, "proof_log_entry_id"), (twice, "proof_log_commitment")]:
        with pytest.raises(TypeError) as info:
            adaptor.verify_publish_proof(env, text)
        assert str(info.value) == f"{prefix}duplicate field `{field}`"
    # A text that is not JSON at all keeps the reader's position.
    with pytest.raises(TypeError) as info:
        adaptor.verify_publish_proof(env, '{"proof_log_commitment": [1,')
    assert str(info.value) == f"{prefix}invalid json: EOF while parsing a value at line 1 column 28"
    local = _core.SolanaProofLogAdaptor("solana-local", "anchor-program")
    with pytest.raises(TypeError, match="duplicate field `proof_log_entry_id`"):
        local.verify_publish_proof(env, bare)


def test_signer_matches_pynacl_for_keypair_files(keypair_file):
    seed = bytes(range(32))
    adaptor = Adaptor("http://127.0.0.1:1", None, keypair_file(solana_keypair_numbers(seed)))
    assert bytes(Pubkey.from_string(adaptor.signer_pubkey())) == nacl.signing.SigningKey(seed).verify_key.encode()
