"""Hashing bytes fed in pieces: Blake3Hasher and ContentDescriptorStream give what the
file functions give for the same bytes, however the stream is cut, on any number of
threads, with memory bounded by the piece."""

import array
import json
import pickle
import random
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import load_vectors
from kestrum import _core
from samples import b3

CASES = load_vectors("blake3_lengths.json")["cases"]


def counter_bytes(n):
    """The vectors' input: a 4-byte little-endian counter starting at 1, cut to n bytes."""
    return b"".join(i.to_bytes(4, "little") for i in range(1, n // 4 + 2))[:n]


def pieces(data, size):
    """`data` cut into pieces of `size` bytes, or of random sizes up to 200 KiB for "random"."""
    if size != "random":
        return [data[i:i + size] for i in range(0, len(data), size)] or [b""]
    rng = random.Random(len(data))
    out, at = [], 0
    while at < len(data):
        n = rng.choice([0, 1, rng.randrange(1, 2048), rng.randrange(1, 200 << 10)])
        out.append(data[at:at + n])
        at += n
    return out


@pytest.mark.parametrize("case", CASES, ids=lambda c: str(c["input_len"]))
def test_streamed_roots_equal_the_vectors_and_the_file_roots(case, make_file):
    data = counter_bytes(case["input_len"])
    sizes = [1000, 64 << 10, "random"] + ([1] if len(data) <= 70 << 10 else [])
    assert _core.blake3_hash_file_root(make_file(data), 1024, None).hex() == case["hash"]
    for size in sizes:
        cut = pieces(data, size)
        for threads in (None, 1, 2, 3):
            hasher = _core.Blake3Hasher(threads)
            for piece in cut:
                hasher.update(piece)
            assert hasher.hexdigest() == case["hash"], (size, threads)
            assert hasher.byte_length() == len(data)


@pytest.mark.parametrize("length", [0, 1, 1024, 1025, (1 << 20) + 1, (5 << 20) + 3])
def test_streamed_descriptors_equal_file_descriptors(length, make_file):
    data = random.Random(length).randbytes(length)
    path = make_file(data, "survey.bin")
    for chunk_size, piece, threads in [(1024, 1000, None), (1 << 20, 3 << 20, 2), (7, 64 << 10, 3)]:
        stream = _core.ContentDescriptorStream(chunk_size, threads, "survey.bin", "application/x-test",
                                               "2026-12-13T00:00:00Z")
        for p in pieces(data, piece):
            stream.update(p)
        assert stream.byte_length() == length
        expected = _core.content_descriptor_json(path, chunk_size, None, None, "application/x-test",
                                                 "2026-12-13T00:00:00Z")
        assert stream.descriptor_json() == expected
    # Without an artifact id there is no file name to take it from.
    assert json.loads(_core.ContentDescriptorStream(1024).descriptor_json())["artifact_id"] == "artifact"


def test_stream_rules_and_errors_are_the_file_descriptors(make_file):
    with pytest.raises(RuntimeError) as stream_error:
        _core.ContentDescriptorStream(0)
    with pytest.raises(RuntimeError) as file_error:
        _core.content_descriptor_json(make_file(b"x"), 0, None, None, None, None)
    assert str(stream_error.value) == str(file_error.value) == (
        "build content descriptor: chunk_size must be greater than zero")
    hasher = _core.Blake3Hasher()
    with pytest.raises(TypeError, match="^argument 'data': a bytes-like object is required, not 'str'$"):
        hasher.update("text")
    with pytest.raises(BufferError):  # as hashlib: the bytes must be contiguous
        hasher.update(memoryview(b"abcd")[::2])
    with pytest.raises(OverflowError):  # as every num_threads of the module
        _core.Blake3Hasher(-1)


def test_any_bytes_like_object_copies_and_pickling():
    parts = [b"ab", bytearray(b"cd"), memoryview(b"--ef--")[2:4], array.array("B", b"gh")]
    hasher = _core.Blake3Hasher()
    for part in parts:
        hasher.update(part)
    assert hasher.digest() == b3(b"abcdefgh")
    # A copy goes on alone; the original keeps its state.
    twin = hasher.copy()
    assert type(twin) is _core.Blake3Hasher
    twin.update(b"ij")
    assert (hasher.digest(), twin.digest()) == (b3(b"abcdefgh"), b3(b"abcdefghij"))
    # The digest does not end the stream.
    hasher.update(b"ij")
    assert hasher.digest() == twin.digest()
    for obj in (hasher, _core.ContentDescriptorStream(1024)):
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(obj)


def test_several_threads_feed_one_hasher():
    # Equal pieces: whatever order the threads take the lock in, the bytes are the same.
    piece = bytes(range(256)) * (4 << 10)  # 1 MiB, hashed without the interpreter lock
    hasher = _core.Blake3Hasher(2)
    threads = [threading.Thread(target=lambda: [hasher.update(piece) for _ in range(8)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert hasher.digest() == b3(piece * 32)


def test_a_4_gib_stream_is_hashed_in_bounded_memory(tmp_path):
    sparse = tmp_path / "zeros.bin"
    with open(sparse, "wb") as f:
        f.truncate(4 << 30)
    script = textwrap.dedent(f"""
        import resource
        from kestrum import _core
        piece = bytearray(8 << 20)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        hasher = _core.Blake3Hasher(2)
        stream = _core.ContentDescriptorStream(1 << 20, 2)
        for _ in range(512):
            hasher.update(piece)
        for _ in range(64):  # 512 MiB through the descriptor's two digests
            stream.update(piece)
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
        print(hasher.digest() == _core.blake3_hash_file_root({str(sparse)!r}, 1 << 20, 2), grown)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, timeout=300)
    same, grown = out.stdout.split()
    assert same == "True"
    assert int(grown) < 32, f"peak memory grew by {grown} MiB"
