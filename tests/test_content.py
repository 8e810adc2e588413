"""Content descriptors, content roots and full-root proof packages."""

import hashlib
import json
import os
import subprocess
import sys

import blake3 as reference
import pytest

from kestrum import _core

EMPTY_ROOT = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"
EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
MIB = 1 << 20


@pytest.fixture
def abc(tmp_path):
    path = tmp_path / "abc.txt"
    path.write_bytes(b"abc")
    return str(path)


def describe(path, chunk_size=1024, artifact_id=None, media_type=None, created_at=None):
    return _core.content_descriptor_json(path, chunk_size, None, artifact_id, media_type, created_at)


def test_abc_descriptor_byte_for_byte(abc):
    text = describe(abc)
    assert len(text.encode()) == 536
    assert text.startswith('{"artifact_id":"abc.txt",')
    assert reference.blake3(text.encode()).hexdigest() == "a35ecaf1d17dcee6639b051fc01fbfb5d21a12c8b16384f8374ad2babd65bbf6"
    d = json.loads(text)
    assert list(d) == ["artifact_id", "content_root_hash", "content_commitment_profile", "chunk_size", "leaf_count",
                       "byte_length", "media_type", "created_at", "outboard_ref", "outboard_hash", "storage_bindings",
                       "container_profile", "c2pa_hard_bindings", "c2pa_manifest_ref", "c2pa_manifest_hash"]
    assert d["c2pa_hard_bindings"] == [{"alg": "sha256", "hash": hashlib.sha256(b"abc").hexdigest()}]
    assert _core.blake3_content_root(abc, 1024, None).hex() == d["content_root_hash"]


def test_empty_file(make_file):
    d = json.loads(describe(make_file(b"", "empty.bin")))
    assert (d["byte_length"], d["leaf_count"], d["content_root_hash"]) == (0, 0, EMPTY_ROOT)
    assert d["c2pa_hard_bindings"][0]["hash"] == EMPTY_SHA256


@pytest.mark.parametrize("size, chunk_size, leaves", [(2048, 1024, 2), (2049, 1024, 3), (1000, 1, 1000),
                                                       (5, 2**64 - 1, 1), (1024, 1024, 1)])
def test_leaf_count(make_file, size, chunk_size, leaves):
    d = json.loads(describe(make_file(b"x" * size), chunk_size))
    assert (d["byte_length"], d["chunk_size"], d["leaf_count"]) == (size, chunk_size, leaves)


@pytest.mark.parametrize("size", [1, 256 * 1024 + 1, 8 * MIB - 1, 8 * MIB, 8 * MIB + 1, 19 * MIB + 12345])
def test_digests_match_independent_implementations(make_file, size):
    content = os.urandom(size)
    path = make_file(content)
    d = json.loads(describe(path, 4096))
    assert d["content_root_hash"] == reference.blake3(content).hexdigest()
    assert d["c2pa_hard_bindings"][0]["hash"] == hashlib.sha256(content).hexdigest()
    assert _core.blake3_content_root(path, 4096, 8) == _core.blake3_hash_file_root(path, 4096, None)


def test_given_values_are_used_as_they_are(tmp_path):
    path = tmp_path / "data.bin"
    path.write_bytes(b"1")
    d = json.loads(describe(str(path), 7, "", " ", "not a date"))
    assert (d["artifact_id"], d["media_type"], d["created_at"]) == ("", " ", "not a date")
    d = json.loads(describe(str(path)))
    assert (d["artifact_id"], d["media_type"], d["created_at"]) == ("data.bin", "application/octet-stream",
                                                                     "1970-01-01T00:00:00Z")


def test_default_artifact_id_is_the_resolved_name(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "é data.bin").write_bytes(b"1")
    (tmp_path / "via").symlink_to(tmp_path / "real")
    assert json.loads(describe(str(tmp_path / "via" / "é data.bin")))["artifact_id"] == "é data.bin"


def test_descriptor_failures(tmp_path, abc):
    (tmp_path / "link").symlink_to(abc)
    cases = [
        (lambda: describe(abc, 0), RuntimeError, "build content descriptor: chunk_size must be greater than zero"),
        (lambda: _core.blake3_content_root(abc, 0, None), RuntimeError,
         "build content descriptor: chunk_size must be greater than zero"),
        (lambda: _core.full_root_proof_package_json(abc, 0), RuntimeError,
         "build content descriptor: chunk_size must be greater than zero"),
        (lambda: describe(str(tmp_path / "link")), ValueError, "validate input path: symlink paths are not allowed"),
        (lambda: describe(str(tmp_path)), ValueError, "validate input path: path must point to a regular file"),
        (lambda: describe(str(tmp_path / "nope")), OSError,
         "validate input path: failed to stat path: No such file or directory (os error 2)"),
        (lambda: describe("/proc/self/status"), RuntimeError,
         "build content descriptor: file changed size while it was read"),
        (lambda: _core.content_descriptor_json(abc, 1024), TypeError,
         "content_descriptor_json() missing 4 required positional arguments: "
         "'num_threads', 'artifact_id', 'media_type', and 'created_at'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc
        assert str(info.value) == text


def test_package_for_abc(abc):
    text = _core.full_root_proof_package_json(abc, 1024)
    assert text == ('{"proof_version":"1.0.0","artifact_id":"abc.txt","content_descriptor":' + describe(abc) +
                    ',"content_proof_type":"full_root_v1","content_proof_bytes":[],"verified_ranges":[{"start":0,"end":3}]}')
    assert _core.full_root_proof_package_json(path=abc, chunk_size=1024, created_at="x") != text
    assert _core.verify_full_root_proof_package_json(text, abc) == b"abc"


def test_package_building_validates_the_descriptor(abc):
    with pytest.raises(RuntimeError) as info:
        _core.full_root_proof_package_json(abc, 1024, artifact_id="")
    assert str(info.value) == "validate content descriptor: artifact_id must not be empty"
    with pytest.raises(RuntimeError) as info:
        _core.full_root_proof_package_json(abc, 1024, media_type=" ")
    assert str(info.value) == "validate content descriptor: media_type must not be empty"


def test_empty_file_package_round_trip(make_file):
    path = make_file(b"")
    package = json.loads(_core.full_root_proof_package_json(path, 1024))
    assert package["verified_ranges"] == [{"start": 0, "end": 0}]
    assert _core.verify_full_root_proof_package_json(json.dumps(package), path) == b""


@pytest.fixture
def package_and_file(make_file):
    path = make_file(b"0123456789" * 100)
    return json.loads(_core.full_root_proof_package_json(path, 64)), path


def edited(package, edit):
    copy = json.loads(json.dumps(package))
    edit(copy)
    return json.dumps(copy, indent=2)


VERIFY_FAILURES = [
    (lambda p: p.update(content_proof_type="bao_outboard_v1"), "content_proof_type must be full_root_v1"),
    (lambda p: p.update(content_proof_bytes=[0]), "content_proof_bytes must be empty for full_root_v1"),
    (lambda p: p.update(verified_ranges=[]), "verified_ranges must contain exactly one full-artifact range"),
    (lambda p: p["verified_ranges"].append({"start": 0, "end": 1000}),
     "verified_ranges must contain exactly one full-artifact range"),
    (lambda p: p.update(verified_ranges=[{"start": 1, "end": 1000}]), "verified range must cover the entire artifact"),
    (lambda p: p.update(verified_ranges=[{"start": 0, "end": 999}]), "verified range must cover the entire artifact"),
    (lambda p: (p["content_descriptor"].update(byte_length=999), p.update(verified_ranges=[[0, 999]])),
     "artifact byte length does not match content descriptor"),
    (lambda p: p["content_descriptor"].update(content_root_hash=p["content_descriptor"]["content_root_hash"].upper()),
     "artifact bytes do not match content_root_hash"),
]


@pytest.mark.parametrize("edit, message", VERIFY_FAILURES)
def test_verification_failures(package_and_file, edit, message):
    package, path = package_and_file
    with pytest.raises(RuntimeError) as info:
        _core.verify_full_root_proof_package_json(edited(package, edit), path)
    assert str(info.value) == f"verify full root proof package: {message}"


def test_verification_ignores_version_id_and_chunking(package_and_file):
    package, path = package_and_file

    def edit(p):
        p.update(proof_version="9.9", artifact_id="other", ignored={"x": [1]})
        p["content_descriptor"].update(chunk_size=5, leaf_count=0)

    assert _core.verify_full_root_proof_package_json(edited(package, edit), path) == b"0123456789" * 100


def test_verification_runs_descriptor_validation_first(package_and_file):
    package, path = package_and_file
    with pytest.raises(RuntimeError) as info:
        _core.verify_full_root_proof_package_json(
            edited(package, lambda p: (p["content_descriptor"].update(media_type=""), p.update(content_proof_bytes=[1]))),
            path)
    assert str(info.value) == "validate content descriptor: media_type must not be empty"


def test_changed_file_fails_verification(package_and_file):
    package, path = package_and_file
    text = json.dumps(package)
    with open(path, "ab") as f:
        f.write(b"!")
    with pytest.raises(RuntimeError, match="^verify full root proof package: artifact byte length does not match"):
        _core.verify_full_root_proof_package_json(text, path)
    with open(path, "r+b") as f:
        f.truncate(1000)
        f.seek(500)
        f.write(b"X")
    with pytest.raises(RuntimeError) as info:
        _core.verify_full_root_proof_package_json(text, path)
    assert str(info.value) == "verify full root proof package: artifact bytes do not match content_root_hash"


def test_verification_order_of_failures(package_and_file, tmp_path):
    package, path = package_and_file
    missing = str(tmp_path / "missing")
    with pytest.raises(TypeError) as info:
        _core.verify_full_root_proof_package_json("{}", missing)
    assert str(info.value) == ("parse full-root proof package: invalid json: missing field `proof_version` "
                               "at line 1 column 2")
    with pytest.raises(OSError) as info:
        _core.verify_full_root_proof_package_json(json.dumps(package), missing)
    assert str(info.value).startswith("validate input path: failed to stat path: ")
    with pytest.raises(TypeError) as info:
        _core.verify_full_root_proof_package_json(json.dumps(package) + " []", path)
    assert "trailing characters at line 1 column" in str(info.value)


def test_truncation_while_describing_never_crashes(tmp_path):
    # Another process keeps truncating and regrowing a large file while it is described:
    # every call either describes a consistent file or reports an error.
    path = tmp_path / "moving.bin"
    path.write_bytes(os.urandom(32 * MIB))
    churn = subprocess.Popen([sys.executable, "-c", (
        "import os, sys, time\n"
        "p = sys.argv[1]\n"
        "end = time.time() + 3\n"
        "while time.time() < end:\n"
        "    os.truncate(p, 1024)\n"
        "    os.truncate(p, 32 << 20)\n"
    ), str(path)])
    try:
        outcomes = set()
        for _ in range(30):
            try:
                d = json.loads(describe(str(path)))
                outcomes.add("described")
                assert d["byte_length"] <= 32 * MIB
            except RuntimeError as e:
                assert str(e).startswith("build content descriptor: ")
                outcomes.add("refused")
    finally:
        churn.wait(timeout=30)
    assert outcomes
