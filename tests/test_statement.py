"""Every release is also an in-toto Statement (v1) in a DSSE envelope, signed with the
release key: checked here by the ecosystem's own verifiers (securesystemslib for the
envelope, in-toto-attestation for the statement), by a hand-written PAE, and by hashlib
and blake3 for every subject; and a customer holding only the statement checks a
delivered folder against it."""

import base64
import hashlib
import json
import os
import time

import blake3
import nacl.signing
import pytest
from google.protobuf import json_format
from in_toto_attestation.v1 import statement_pb2
from in_toto_attestation.v1.statement import Statement
from securesystemslib.dsse import Envelope
from securesystemslib.exceptions import VerificationError
from securesystemslib.signer import SSlibKey

from conftest import load_vectors
from kestrum import _core, sources
from test_cli import EXIT_CANNOT_RUN, EXIT_CHECK_FAILED, EXIT_OK, ok, run

KEY = "5e" * 32
KEY_ID = _core.key_id_from_signing_key_hex(KEY)
OTHER_KEY = "7f" * 32
ISSUED_AT = "2026-12-13T12:00:00Z"
STATEMENT = "release.intoto.jsonl"
IN_TOTO = "application/vnd.in-toto+json"


def pae(payload_type: str, body: bytes) -> bytes:
    """DSSE's pre-authentication encoding, written from its definition."""
    kind = payload_type.encode()
    return b"DSSEv1 " + str(len(kind)).encode() + b" " + kind + b" " + str(len(body)).encode() + b" " + body


def key_file(tmp_path, hex_key=KEY, name="k.key"):
    path = tmp_path / name
    path.write_text(hex_key + "\n")
    path.chmod(0o600)
    return path


@pytest.fixture
def released(tmp_path):
    """A nested folder (an empty file, a file past the read-ahead size, a name with a
    space and non-ASCII) released with --sha256."""
    folder = tmp_path / "survey"
    sizes = {"a/empty.bin": 0, "a/b/one.bin": 1, "big.bin": (9 << 20) + 5, "names/tile ü 1.csv": 4097}
    for i in range(20):
        sizes[f"part-{i % 3}/tile-{i:03d}.bin"] = i * 131
    for name, size in sizes.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(size))
    out = tmp_path / "survey.release"
    summary = ok("release", folder, "--dataset", "survey", "--version", "1", "--key", key_file(tmp_path), "--out",
                 out, "--sha256", "--issued-at", ISSUED_AT)
    assert f"statement        {STATEMENT} (in-toto, {len(sizes)} subjects, blake3 and sha256)" in summary
    return folder, out


def envelope_of(release_dir) -> dict:
    lines = (release_dir / STATEMENT).read_text().splitlines()
    assert len(lines) == 1
    return json.loads(lines[0])


def test_the_standard_verifiers_accept_the_statement(released):
    folder, release_dir = released
    line = envelope_of(release_dir)
    assert line["payloadType"] == IN_TOTO and [s["keyid"] for s in line["signatures"]] == [KEY_ID]

    # securesystemslib: the envelope's Ed25519 signature under the kestrum public key.
    envelope = Envelope.from_dict(json.loads(json.dumps(line)))
    key = SSlibKey(KEY_ID, "ed25519", "ed25519", {"public": KEY_ID})
    assert list(envelope.verify([key], 1)) == [KEY_ID]

    # in-toto-attestation: a valid Statement v1.
    statement = Statement.copy_from_pb(json_format.Parse(envelope.payload, statement_pb2.Statement()))
    statement.validate()

    # A PAE written by hand, checked with another Ed25519 implementation.
    body = base64.b64decode(line["payload"])
    nacl.signing.VerifyKey(bytes.fromhex(KEY_ID)).verify(pae(IN_TOTO, body),
                                                          base64.b64decode(line["signatures"][0]["sig"]))

    # Every subject is a file of the folder, with the digests hashlib and blake3 give.
    payload = json.loads(body)
    files = sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file())
    assert sorted(s["name"] for s in payload["subject"]) == files
    for subject in payload["subject"]:
        data = (folder / subject["name"]).read_bytes()
        assert subject["digest"] == {"blake3": blake3.blake3(data).hexdigest(),
                                     "sha256": hashlib.sha256(data).hexdigest()}, subject["name"]

    # The predicate names the release its bundle holds.
    bundle = json.loads((release_dir / "bundle.json").read_text())
    listing = (release_dir / "files.json").read_bytes()
    assert payload["predicateType"] == "https://kestrum.dev/release/v1"
    assert payload["predicate"] == {
        "checkpointLogRoot": bundle["checkpoint_manifest"]["checkpoint_log_root_hash"],
        "checkpointManifestHash": bundle["checkpoint_manifest_hash"],
        "checkpointRef": bundle["checkpoint_manifest_ref"],
        "datasetId": "survey", "datasetVersion": "1", "issuedAt": ISSUED_AT,
        "listing": {"digest": {"blake3": blake3.blake3(listing).hexdigest()}, "name": "files.json"}}


def test_the_pae_vectors_hold():
    for case in load_vectors("dsse.json")["pae"]:
        assert pae(case["payload_type"], case["body"].encode()) == case["pae"].encode()


def test_the_statement_is_reproducible_and_written_with_sorted_keys(released, tmp_path):
    folder, release_dir = released
    again = tmp_path / "again.release"
    ok("release", folder, "--dataset", "survey", "--version", "1", "--key", key_file(tmp_path), "--out", again,
       "--sha256", "--issued-at", ISSUED_AT)
    assert (again / STATEMENT).read_bytes() == (release_dir / STATEMENT).read_bytes()
    text = (release_dir / STATEMENT).read_text()
    assert text.endswith("}\n") and text.count("\n") == 1
    line = json.loads(text)
    body = base64.b64decode(line["payload"])
    assert body.decode() == json.dumps(json.loads(body), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert text[:-1] == json.dumps(line, sort_keys=True, separators=(",", ":"))


def test_without_sha256_subjects_carry_blake3_and_the_same_read_gives_both(tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "x.bin").write_bytes(os.urandom(5000))
    out = tmp_path / "r"
    ok("release", folder, "--dataset", "d", "--version", "1", "--key", key_file(tmp_path), "--out", out)
    payload = json.loads(base64.b64decode(envelope_of(out)["payload"]))
    assert payload["subject"] == [{"digest": {"blake3": blake3.blake3((folder / "x.bin").read_bytes()).hexdigest()},
                                   "name": "x.bin"}]
    # One read for both digests: the hashing reads each byte once.
    with _core.Progress() as progress:
        walk = sources.walk_folder(str(folder), sha256=True)
    assert progress.bytes_done() == 5000
    assert walk.entries[0]["sha256"] == hashlib.sha256((folder / "x.bin").read_bytes()).hexdigest()
    # An empty release has no subject, so no statement.
    empty = tmp_path / "empty"
    empty.mkdir()
    said = ok("release", empty, "--dataset", "e", "--version", "1", "--key", key_file(tmp_path), "--out",
              tmp_path / "e.release")
    assert "statement        none" in said and not (tmp_path / "e.release" / STATEMENT).exists()


def test_entries_from_every_source_carry_the_same_sha256(tmp_path):
    folder = tmp_path / "d"
    (folder / "s").mkdir(parents=True)
    # Files of 32 MiB and more are hashed side by side, each with a helper for BLAKE3.
    sizes = {"s/a.bin": 10, "b.bin": (9 << 20) + 1, "c.bin": (32 << 20) + 7, "s/d.bin": 33 << 20}
    for name, size in sizes.items():
        (folder / name).write_bytes(os.urandom(size))
    expected = {n: hashlib.sha256((folder / n).read_bytes()).hexdigest() for n in sizes}
    roots = {n: blake3.blake3((folder / n).read_bytes()).hexdigest() for n in sizes}
    for threads in (1, 2, 3):
        entries = sources.walk_folder(str(folder), num_threads=threads, sha256=True).entries
        assert {e["source_uri"]: (e["content_hash"], e["sha256"]) for e in entries} == \
            {n: (roots[n], expected[n]) for n in sizes}, threads
    walked = {e["source_uri"]: e["sha256"] for e in sources.walk_folder(str(folder), sha256=True).entries}
    hashed = {e["source_uri"]: e["sha256"]
              for e in sources.hash_entries(sources.release_files(str(folder)), num_threads=2, sha256=True)}
    single, _ = sources.source_entry(str(folder / "b.bin"), "b.bin", describe=True, sha256=True)
    assert walked == hashed == expected and single["sha256"] == expected["b.bin"]
    assert "sha256" not in sources.walk_folder(str(folder)).entries[0]


TAMPERS = {
    "payload": lambda line: dict(line, payload=base64.b64encode(
        base64.b64decode(line["payload"]).replace(b'"datasetVersion":"1"', b'"datasetVersion":"2"')).decode()),
    "signature": lambda line: dict(line, signatures=[dict(line["signatures"][0], sig=base64.b64encode(
        bytes([base64.b64decode(line["signatures"][0]["sig"])[0] ^ 1]) +
        base64.b64decode(line["signatures"][0]["sig"])[1:]).decode())]),
    "payload type": lambda line: dict(line, payloadType="application/json"),
}


@pytest.mark.parametrize("part", TAMPERS)
def test_a_tampered_statement_is_refused_by_both_verifiers(released, tmp_path, part):
    folder, release_dir = released
    line = TAMPERS[part](envelope_of(release_dir))
    tampered = tmp_path / STATEMENT
    tampered.write_text(json.dumps(line) + "\n")
    key = SSlibKey(KEY_ID, "ed25519", "ed25519", {"public": KEY_ID})
    with pytest.raises(VerificationError):
        Envelope.from_dict(json.loads(json.dumps(line))).verify([key], 1)
    done = run("verify-release", folder, "--statement", tampered, "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED, done.stdout + done.stderr
    assert "  signature        Failed" in done.stdout and done.stdout.splitlines()[-1] == "NOT VERIFIED"


def test_a_customer_checks_a_folder_against_the_statement_alone(released, tmp_path):
    folder, release_dir = released
    alone = tmp_path / "only-this" / STATEMENT
    alone.parent.mkdir()
    alone.write_bytes((release_dir / STATEMENT).read_bytes())
    for extra in ([], ["--sha256"]):
        done = run("verify-release", folder, "--statement", alone, "--trust", KEY_ID, *extra)
        assert done.returncode == EXIT_OK, done.stdout + done.stderr
        assert "24 of 24 files checked match the statement (24 listed)" in done.stdout
        assert done.stdout.splitlines()[0] == "survey 1"

    # A changed file, a missing one, an extra one: each named; a selection checks only itself.
    (folder / "part-1" / "tile-004.bin").write_bytes(b"other bytes")
    (folder / "a" / "b" / "one.bin").unlink()
    (folder / "stray.txt").write_text("x")
    report = json.loads(run("verify-release", folder, "--statement", alone, "--trust", KEY_ID, "--json").stdout)
    assert not report["verified"] and report["states"]["signature_state"] == "Passed"
    assert {(f["path"], f["state"]) for f in report["files"]} == {
        ("part-1/tile-004.bin", "changed"), ("a/b/one.bin", "missing"), ("stray.txt", "extra")}
    changed = next(f for f in report["files"] if f["state"] == "changed")
    assert blake3.blake3(b"other bytes").hexdigest() in changed["detail"]
    only = run("verify-release", folder, "--statement", alone, "--trust", KEY_ID, "--only", "part-0")
    assert only.returncode == EXIT_OK, only.stdout

    # Another key, or nothing pinned, verifies nothing.
    stranger = run("verify-release", folder, "--statement", alone, "--trust", "ab" * 32)
    assert stranger.returncode == EXIT_CHECK_FAILED
    assert "no kestrum release statement in the file is signed by the pinned key" in stranger.stdout


def test_a_statement_inside_the_delivered_folder_is_not_an_extra_file(released):
    folder, release_dir = released
    (folder / STATEMENT).write_bytes((release_dir / STATEMENT).read_bytes())
    done = run("verify-release", folder, "--statement", folder / STATEMENT, "--trust", KEY_ID)
    assert done.returncode == EXIT_OK, done.stdout


def signed_line(payload: dict | bytes, seed_hex: str = KEY, payload_type: str = IN_TOTO) -> str:
    """A DSSE envelope line made without kestrum."""
    body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    signing = nacl.signing.SigningKey(bytes.fromhex(seed_hex))
    sig = signing.sign(pae(payload_type, body)).signature
    return json.dumps({"payloadType": payload_type, "payload": base64.urlsafe_b64encode(body).decode().rstrip("="),
                       "signatures": [{"sig": base64.b64encode(sig).decode()}]}) + "\n"


def test_attestations_of_other_tools_beside_the_release_statement_are_passed_over(released, tmp_path):
    folder, release_dir = released
    data = (folder / "part-0" / "tile-000.bin").read_bytes()
    provenance = {"_type": "https://in-toto.io/Statement/v1", "predicateType": "https://slsa.dev/provenance/v1",
                  "predicate": {"buildDefinition": {}},
                  "subject": [{"name": "part-0/tile-000.bin", "digest": {"sha256": hashlib.sha256(data).hexdigest()}}]}
    ours = (release_dir / STATEMENT).read_text()
    bundle = tmp_path / "release.intoto.jsonl"
    # A bundle of lines: one that is not JSON, one of another payload type, one by another
    # key, SLSA provenance signed by the same key, and the release statement.
    bundle.write_text("not json\n" + signed_line(b"x", payload_type="application/vnd.novulz+cbor") +
                      signed_line(provenance, OTHER_KEY) + "\n" + signed_line(provenance) + ours)
    done = run("verify-release", folder, "--statement", bundle, "--trust", KEY_ID)
    assert done.returncode == EXIT_OK, done.stdout + done.stderr
    assert done.stdout.splitlines()[0] == "survey 1"

    # Provenance alone is no release statement: nothing is checked against it.
    bundle.write_text(signed_line(provenance))
    alone = run("verify-release", folder, "--statement", bundle, "--trust", KEY_ID)
    assert alone.returncode == EXIT_CHECK_FAILED and "files checked" not in alone.stdout
    assert "line 1: a statement of https://slsa.dev/provenance/v1, not of a kestrum release" in alone.stdout

    # Two release statements signed by the pinned key: which one is meant is not guessed.
    bundle.write_text(ours + ours)
    two = run("verify-release", folder, "--statement", bundle, "--trust", KEY_ID)
    assert two.returncode == EXIT_CHECK_FAILED and "2 kestrum release statements in the file are signed" in two.stdout


RELEASE_PREDICATE = {"checkpointLogRoot": "ab" * 32, "checkpointManifestHash": "cd" * 32,
                     "checkpointRef": "checkpoint://d/1/release", "datasetId": "d", "datasetVersion": "1",
                     "issuedAt": "2026-12-13T12:00:00Z",
                     "listing": {"name": "files.json", "digest": {"blake3": "ef" * 32}}}


@pytest.mark.parametrize("statement, reason", [
    ({"_type": "https://in-toto.io/Statement/v0.1"}, "the statement's _type is https://in-toto.io/Statement/v0.1"),
    ({"subject": []}, "the statement has no subject"),
    ({"subject": [{"digest": {"sha256": "ab" * 32}}]}, "subject 1 has no name"),
    ({"subject": [{"name": "x", "digest": {"md5": "ab" * 16}}]}, "subject 1 (x) has no blake3 or sha256 digest"),
    ({"subject": [{"name": "x", "digest": {"sha256": "AB" * 32}}]}, "not 64 lower-case hex digits"),
    ({"subject": [{"name": "../x", "digest": {"sha256": "ab" * 32}}]}, "unsafe_path"),
    ({"predicate": {"datasetId": "d"}}, "the signed payload is not a kestrum release statement"),
])
def test_a_signed_statement_that_cannot_be_checked_is_refused(tmp_path, statement, reason):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "x").write_bytes(b"abc")
    payload = {"_type": "https://in-toto.io/Statement/v1", "predicateType": "https://kestrum.dev/release/v1",
               "predicate": RELEASE_PREDICATE,
               "subject": [{"name": "x", "digest": {"sha256": hashlib.sha256(b"abc").hexdigest()}}]}
    bundle = tmp_path / "s.intoto.jsonl"
    bundle.write_text(signed_line(dict(payload, **statement)))
    done = run("verify-release", folder, "--statement", bundle, "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED, done.stdout + done.stderr
    assert reason in done.stdout and done.stdout.splitlines()[-1] == "NOT VERIFIED"
    if reason != "unsafe_path":  # a statement that cannot be read is compared with no file
        assert "files checked" not in done.stdout and "x:" not in done.stdout


def test_statements_follow_the_line_s_hand_overs(tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "f.bin").write_bytes(os.urandom(700))
    old, new = key_file(tmp_path, KEY, "old.key"), key_file(tmp_path, OTHER_KEY, "new.key")
    new_id = _core.key_id_from_signing_key_hex(OTHER_KEY)
    ok("release", folder, "--dataset", "s", "--version", "1", "--key", old, "--out", tmp_path / "v1",
       "--issued-at", "2026-12-01T00:00:00Z")
    ok("handover", tmp_path / "v1", "--key", old, "--to", new_id, "--effective-from", "2", "--at",
       "2026-12-02T00:00:00Z", "--out", tmp_path / "h.json")
    ok("release", folder, "--dataset", "s", "--version", "2", "--key", new, "--previous", tmp_path / "v1",
       "--handover", tmp_path / "h.json", "--out", tmp_path / "v2", "--issued-at", "2026-12-03T00:00:00Z")
    # The statement is signed by the new key; the customer pinned the old one, and the
    # hand-overs beside the statement lead from it to the new key.
    done = run("verify-release", folder, "--statement", tmp_path / "v2" / STATEMENT, "--trust", KEY_ID)
    assert done.returncode == EXIT_OK, done.stdout + done.stderr
    assert "  trust            Passed" in done.stdout
    # Without them, the new key is a stranger.
    alone = tmp_path / "alone.intoto.jsonl"
    alone.write_bytes((tmp_path / "v2" / STATEMENT).read_bytes())
    stranger = run("verify-release", folder, "--statement", alone, "--trust", KEY_ID)
    assert stranger.returncode == EXIT_CHECK_FAILED
    # The old key, once it handed the line over, makes no more statements of it.
    late = tmp_path / "late"
    late.mkdir()
    (late / "handovers.json").write_bytes((tmp_path / "v2" / "handovers.json").read_bytes())
    payload = json.loads(base64.b64decode(envelope_of(tmp_path / "v2")["payload"]))
    (late / STATEMENT).write_text(signed_line(payload, KEY))
    done = run("verify-release", folder, "--statement", late / STATEMENT, "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED and "  trust            Failed" in done.stdout, done.stdout


def test_a_re_release_reuses_the_sha256_of_unchanged_files(tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    for i in range(5):
        (folder / f"f{i}.bin").write_bytes(os.urandom(1000 + i))
    time.sleep(2.2)  # older than the racy window
    key = key_file(tmp_path)
    ok("release", folder, "--dataset", "d", "--version", "1", "--key", key, "--out", tmp_path / "v1")
    # The first release had no SHA-256: asked for now, every file is hashed again.
    said = ok("release", folder, "--dataset", "d", "--version", "2", "--key", key, "--previous", tmp_path / "v1",
              "--out", tmp_path / "v2", "--sha256")
    assert "0 files unchanged, reused" in said
    (folder / "f0.bin").write_bytes(b"changed")
    said = ok("release", folder, "--dataset", "d", "--version", "3", "--key", key, "--previous", tmp_path / "v2",
              "--out", tmp_path / "v3", "--sha256")
    assert "hashed           7 bytes; 4 files unchanged, reused" in said
    payload = json.loads(base64.b64decode(envelope_of(tmp_path / "v3")["payload"]))
    for subject in payload["subject"]:
        assert subject["digest"]["sha256"] == hashlib.sha256((folder / subject["name"]).read_bytes()).hexdigest()
    assert run("verify-release", folder, "--statement", tmp_path / "v3" / STATEMENT, "--trust", KEY_ID,
               "--sha256").returncode == EXIT_OK


@pytest.mark.parametrize("args, message", [
    (["--statement", "S"], "--statement needs the publisher's key"),
    (["--statement", "S", "--trust", KEY_ID, "--root", "ab" * 32], "--root pins a release's log root"),
    (["--statement", "S", "--release", "R", "--trust", KEY_ID], "--release RELEASE (the release folder) or"),
    (["--trust", KEY_ID], "--release RELEASE (the release folder) or"),
    (["--release", "R", "--trust", KEY_ID, "--sha256"], "use it with --statement"),
    (["--statement", "missing.jsonl", "--trust", KEY_ID], "cannot read in-toto statement missing.jsonl"),
])
def test_statement_arguments_that_cannot_work_are_refused(tmp_path, args, message):
    done = run("verify-release", tmp_path, *args, cwd=tmp_path)
    assert done.returncode == EXIT_CANNOT_RUN and message in done.stderr, done.stderr
    assert len(done.stderr.splitlines()) == 1
