"""Verified byte ranges: Bao outboards of files, range proof packages of one range, and
their verification from the range's bytes alone; checked against a BLAKE3 tree computed
here in pure Python, and through a dataset delivery."""

import json
import os
import struct

import pytest

from kestrum import _core
from samples import b3
from test_dataset import bootstrap

CHUNK = 1024

# --- an independent BLAKE3 tree, in pure Python ------------------------------------------

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERMUTATION = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT = 1, 2, 4, 8
M32 = 0xFFFFFFFF


def rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & M32


def g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & M32
    s[d] = rotr(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & M32
    s[b] = rotr(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b] + y) & M32
    s[d] = rotr(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & M32
    s[b] = rotr(s[b] ^ s[c], 7)


def compress(cv, block, counter, block_len, flags):
    m = list(struct.unpack("<16I", block.ljust(64, b"\0")))
    s = cv[:] + IV[:4] + [counter & M32, counter >> 32, block_len, flags]
    for round_ in range(7):
        g(s, 0, 4, 8, 12, m[0], m[1]); g(s, 1, 5, 9, 13, m[2], m[3])
        g(s, 2, 6, 10, 14, m[4], m[5]); g(s, 3, 7, 11, 15, m[6], m[7])
        g(s, 0, 5, 10, 15, m[8], m[9]); g(s, 1, 6, 11, 12, m[10], m[11])
        g(s, 2, 7, 8, 13, m[12], m[13]); g(s, 3, 4, 9, 14, m[14], m[15])
        if round_ < 6:
            m = [m[i] for i in PERMUTATION]
    return [s[i] ^ s[i + 8] for i in range(8)]


def words_to_bytes(words):
    return struct.pack("<8I", *words)


def chunk_cv(data, counter, root=False):
    cv = IV[:]
    blocks = [data[i:i + 64] for i in range(0, len(data), 64)] or [b""]
    for i, block in enumerate(blocks):
        flags = (CHUNK_START if i == 0 else 0) | (CHUNK_END | (ROOT if root else 0) if i == len(blocks) - 1 else 0)
        cv = compress(cv, block, counter, len(block), flags)
    return words_to_bytes(cv)


def parent_cv(left, right, root=False):
    return words_to_bytes(compress(IV[:], left + right, 0, 64, PARENT | (ROOT if root else 0)))


def left_chunks(n):
    return 1 << ((n - 1).bit_length() - 1)


def node_cv(data, first, n, root=False):
    if n == 1:
        return chunk_cv(data[first * CHUNK:(first + 1) * CHUNK], first, root)
    left = left_chunks(n)
    return parent_cv(node_cv(data, first, left), node_cv(data, first + left, n - left), root)


def expected_proof(data, start, end):
    """The proof layout: the Bao slice of [start, end) without the range's own bytes and
    without the parents of nodes whose bytes all lie in the range."""
    chunks = max(1, -(-len(data) // CHUNK))
    first_chunk, last_chunk = start // CHUNK, (end - 1) // CHUNK
    out = [struct.pack("<Q", len(data))]

    def walk(first, n):
        if n == 1:
            lo, hi = first * CHUNK, min(len(data), (first + 1) * CHUNK)
            out.append(data[lo:max(lo, min(start, hi))] + data[min(max(end, lo), hi):hi])
            return
        left = left_chunks(n)
        if not (first * CHUNK >= start and min(len(data), (first + n) * CHUNK) <= end):
            out.append(node_cv(data, first, left) + node_cv(data, first + left, n - left))
        if first_chunk < first + left:
            walk(first, left)
        if last_chunk >= first + left:
            walk(first + left, n - left)

    walk(0, chunks)
    return b"".join(out)


def expected_outboard(data):
    chunks = max(1, -(-len(data) // CHUNK))
    out = [struct.pack("<Q", len(data))]

    def walk(first, n):
        if n == 1:
            return
        left = left_chunks(n)
        out.append(node_cv(data, first, left) + node_cv(data, first + left, n - left))
        walk(first, left)
        walk(first + left, n - left)

    walk(0, chunks)
    return b"".join(out)


# --- the module against it ---------------------------------------------------------------


def describe(path, artifact_id="artifact.bin"):
    return _core.content_descriptor_json(str(path), CHUNK, None, artifact_id, None, None)


@pytest.mark.parametrize("length", [1, 1023, 1024, 1025, 2048, 2049, 3 * CHUNK + 7, 4 * CHUNK, 8 * CHUNK + 1])
def test_outboards_and_proofs_equal_the_python_tree(tmp_path, length):
    data = os.urandom(length)
    path = tmp_path / "artifact.bin"
    path.write_bytes(data)
    assert node_cv(data, 0, max(1, -(-length // CHUNK)), root=True) == b3(data)
    outboard = tmp_path / "artifact.obao"
    assert _core.bao_outboard_file(str(path), str(outboard)) == b3(data)
    assert outboard.read_bytes() == expected_outboard(data)
    descriptor = describe(path)
    last = length - 1
    # Ranges at chunk and subtree boundaries, the first and last chunk, one byte, all.
    ranges = {(0, length), (0, 1), (last, length), (0, min(length, CHUNK)), (max(0, length - 100), length),
              (CHUNK - 1, CHUNK + 1), (CHUNK, 2 * CHUNK), (2 * CHUNK - 1, 4 * CHUNK + 1), (length // 2, length // 2 + 1)}
    for start, end in sorted(ranges):
        end = min(end, length)
        if start >= end:
            continue
        for given in (str(outboard), None):
            package = json.loads(_core.bao_range_proof_package_json(descriptor, str(path), start, end, given))
            assert package["content_proof_type"] == "bao_outboard_v1"
            assert package["verified_ranges"] == [{"start": start, "end": end}]
            assert bytes(package["content_proof_bytes"]) == expected_proof(data, start, end), (start, end)
            text = json.dumps(package)
            assert _core.verify_bao_range_proof_package_json(text, data[start:end]) == data[start:end]
        # The same package from only the bytes the range needs, fetched elsewhere.
        input_bytes, parents = fetched(data, outboard.read_bytes(), length, start, end)
        assert _core.bao_range_proof_package_from_reads_json(descriptor, start, end, input_bytes, parents) == \
            _core.bao_range_proof_package_json(descriptor, str(path), start, end, str(outboard))


def fetched(data, outboard, length, start, end):
    """The artifact's and outboard's bytes that the range's reads name."""
    reads = json.loads(_core.bao_range_reads_json(length, start, end))
    run = reads["input"]
    assert run["offset"] % CHUNK == 0 and run["offset"] <= start and run["offset"] + run["size"] >= end
    assert run["size"] <= end - start + 2 * CHUNK
    spans = reads["outboard"]
    assert all(a["offset"] + a["size"] < b["offset"] for a, b in zip(spans, spans[1:]))  # ordered, joined
    return (data[run["offset"]:run["offset"] + run["size"]],
            b"".join(outboard[s["offset"]:s["offset"] + s["size"]] for s in spans))


def test_a_proof_from_fetched_reads_needs_only_them_and_refuses_others(large):
    data, path, outboard, start, end, package = large
    descriptor = json.dumps(json.loads(package)["content_descriptor"])
    input_bytes, parents = fetched(data, outboard.read_bytes(), len(data), start, end)
    assert len(parents) <= 64 * 2 * 14  # two parents a level, at most, of a 13-level tree
    assert _core.bao_range_proof_package_from_reads_json(descriptor, start, end, input_bytes, parents) == package
    flipped = bytearray(parents)
    flipped[-1] ^= 1
    tampered_input = bytearray(input_bytes)
    tampered_input[start % CHUNK] ^= 1
    for given_input, given_parents, message in [
            (input_bytes[:-1], parents, "the range needs"),
            (input_bytes, parents + b"x", "the range needs"),
            (input_bytes, bytes(flipped), "does not match the descriptor's content root"),
            (bytes(tampered_input), parents, "does not match the descriptor's content root")]:
        with pytest.raises(ValueError, match=message):
            _core.bao_range_proof_package_from_reads_json(descriptor, start, end, given_input, given_parents)
    for length, first, last, message in [(0, 0, 1, "empty artifact"), (10, 5, 5, "must not be empty"),
                                         (10, 0, 11, "past the artifact's 10 bytes")]:
        with pytest.raises(ValueError, match=message):
            _core.bao_range_reads_json(length, first, last)


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """An 8 MiB + 5 file, its outboard, descriptor and a package of a 1 MiB range."""
    folder = tmp_path_factory.mktemp("ranges")
    data = os.urandom((8 << 20) + 5)
    path = folder / "survey.bin"
    path.write_bytes(data)
    outboard = folder / "survey.obao"
    _core.bao_outboard_file(str(path), str(outboard), 2)
    start, end = (3 << 20) + 17, (4 << 20) + 17
    package = _core.bao_range_proof_package_json(describe(path, "survey.bin"), str(path), start, end, str(outboard))
    return data, path, outboard, start, end, package


def test_outboards_on_every_thread_count_and_refusals(large, tmp_path):
    data, path, outboard, *_ = large
    for threads in (None, 1, 3, 8):
        other = tmp_path / f"t{threads}.obao"
        assert _core.bao_outboard_file(str(path), str(other), threads) == b3(data)
        assert other.read_bytes() == outboard.read_bytes()
    with pytest.raises(OSError, match="^build bao outboard: outboard path already exists: "):
        _core.bao_outboard_file(str(path), str(outboard))
    with pytest.raises(OSError):
        _core.bao_outboard_file(str(tmp_path / "missing.bin"), str(tmp_path / "x.obao"))
    assert not (tmp_path / "x.obao").exists()


def test_a_1_mib_proof_is_small_and_checks_every_byte(large):
    data, _, _, start, end, package = large
    proof = json.loads(package)["content_proof_bytes"]
    assert len(proof) < 4096  # 64 bytes per level and the two partial chunks
    good = data[start:end]
    assert _core.verify_bao_range_proof_package_json(package, good) == good
    for at in (0, 1, len(good) // 2, len(good) - 1):
        bad = bytearray(good)
        bad[at] ^= 1
        with pytest.raises(ValueError, match="^verify bao range proof package: range bytes do not match"):
            _core.verify_bao_range_proof_package_json(package, bytes(bad))


def edit(package, change):
    p = json.loads(package)
    change(p)
    return json.dumps(p)


def flip(p, at):
    p["content_proof_bytes"][at] ^= 1


@pytest.mark.parametrize("name, change, message", [
    ("proof byte", lambda p: flip(p, 100), "range bytes do not match content_root_hash: "),
    ("proof edge byte", lambda p: flip(p, -1), "range bytes do not match content_root_hash: "),
    ("length header", lambda p: flip(p, 0), "content proof is not for an artifact of 8388613 bytes"),
    ("truncated", lambda p: p["content_proof_bytes"].pop(), "content proof: proof is truncated"),
    ("trailing", lambda p: p["content_proof_bytes"].append(0), "content proof: proof has 1 bytes past its end"),
    ("moved range", lambda p: p["verified_ranges"][0].update(start=p["verified_ranges"][0]["start"] + 1,
                                                             end=p["verified_ranges"][0]["end"] + 1),
     "range bytes do not match content_root_hash: "),
    ("past the end", lambda p: p["verified_ranges"][0].update(end=(8 << 20) + 6),
     "verified range ends at 8388614, past the artifact's 8388613 bytes"),
    ("empty range", lambda p: p["verified_ranges"][0].update(end=p["verified_ranges"][0]["start"]),
     "verified range must not be empty"),
    ("two ranges", lambda p: p["verified_ranges"].append(p["verified_ranges"][0]),
     "verified_ranges must contain exactly one range"),
    ("other type", lambda p: p.update(content_proof_type="full_root_v1"), "content_proof_type must be bao_outboard_v1"),
    ("other root", lambda p: p["content_descriptor"].update(content_root_hash="ab" * 32),
     "range bytes do not match content_root_hash: "),
])
def test_broken_packages_are_refused(large, name, change, message):
    data, _, _, start, end, package = large
    p = json.loads(package)
    change(p)
    r = p["verified_ranges"][0]
    given = data[r["start"]:r["end"]] if name not in ("past the end",) else data[start:end]
    with pytest.raises(ValueError) as info:
        _core.verify_bao_range_proof_package_json(json.dumps(p), given)
    assert str(info.value).startswith("verify bao range proof package: " + message), str(info.value)


def test_building_refuses_what_cannot_be_proved(large, tmp_path):
    data, path, outboard, *_ = large
    descriptor = describe(path, "survey.bin")
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    cases = [
        (describe(empty), empty, 0, 1, None, "an empty artifact has no range to prove"),
        (descriptor, path, 5, 5, None, "verified range must not be empty"),
        (descriptor, path, 0, len(data) + 1, None, f"verified range ends at {len(data) + 1}, past the artifact's"),
        (describe(tmp_path / "x.bin" if (tmp_path / "x.bin").write_bytes(b"x" * 5000) else None), path, 0, 10, None,
         "the file is 8388613 bytes; the descriptor says 5000"),
    ]
    wrong = tmp_path / "wrong.obao"
    wrong.write_bytes(outboard.read_bytes()[:-1])
    cases.append((descriptor, path, 0, 10, str(wrong), "the outboard is "))
    tampered = tmp_path / "tampered.obao"
    raw = bytearray(outboard.read_bytes())
    raw[8] ^= 1
    tampered.write_bytes(bytes(raw))
    cases.append((descriptor, path, 0, 10, str(tampered),
                  "the file or its outboard does not match the descriptor's content root"))
    for desc, file, start, end, given, message in cases:
        with pytest.raises(ValueError) as info:
            _core.bao_range_proof_package_json(desc, str(file), start, end, given)
        assert str(info.value).startswith("build bao range proof package: " + message), str(info.value)


def test_a_range_of_a_released_artifact_is_delivered_and_verified(tmp_path):
    """Release a large file, deliver 1 MiB of it, verify with that 1 MiB and the package
    alone; one byte changed in the range or the proof fails the content check."""
    data = os.urandom((5 << 20) + 333)
    path = tmp_path / "ds-file.csv"
    path.write_bytes(data)
    bundle = bootstrap(path)
    root = bundle["checkpoint_manifest"]["checkpoint_log_root_hash"]
    descriptor = _core.content_descriptor_json(str(path), 1024, None, "ds-file", "text/csv", None)
    start, end = 2 << 20, 3 << 20
    package = _core.build_dataset_delivery_proof_package_json(
        json.dumps(bundle), _core.bao_range_proof_package_json(descriptor, str(path), start, end))
    received = tmp_path / "range.bin"
    received.write_bytes(data[start:end])

    def report(package_text, range_path):
        return json.loads(_core.verify_delivery_proof_package_report_json(package_text, str(range_path), root))

    good = report(package, received)
    assert {k: v for k, v in good.items() if k.endswith("_state") and v != "NotEvaluated"} == {
        "package_state": "Passed", "signature_state": "Passed", "binding_state": "Passed", "lineage_state": "Passed",
        "content_state": "Passed", "checkpoint_state": "Passed"}
    assert _core.verify_delivery_proof_package_json(package, str(received), root) == data[start:end]

    tampered = tmp_path / "tampered.bin"
    changed = bytearray(data[start:end])
    changed[12345] ^= 1
    tampered.write_bytes(bytes(changed))
    bad = report(package, tampered)
    assert bad["content_state"] == "Failed"
    assert bad["reasons"][0].startswith("verify bao range proof package: range bytes do not match content_root_hash")
    bad_proof = edit(package, lambda p: flip(p, 8))  # a byte of the first parent node
    assert report(bad_proof, received)["content_state"] == "Failed"
    # Without the range's bytes there is nothing to check.
    missing = json.loads(_core.verify_delivery_proof_package_report_json(package, None, root))
    assert missing["content_state"] == "Failed"
    assert missing["reasons"] == ["range bytes are required for bao_outboard_v1 verification"]
