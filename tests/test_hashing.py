"""BLAKE3 digests of byte strings, singly, multi-threaded and in batches."""

import os
import random

import blake3 as reference
import pytest

from conftest import load_vectors
from kestrum import _core

MIB = 1 << 20
# Around every chunk (1 KiB) and subtree boundary that matters for splitting work.
LENGTHS = [0, 1, 63, 64, 65, 1023, 1024, 1025, 2047, 2048, 2049, 4096 * 3 + 1,
           MIB - 1, MIB, MIB + 1, 2 * MIB + 1024, 3 * MIB + 5, 8 * MIB - 1024, 8 * MIB + 1]
THREADS = [0, 1, 2, 3, 8, 65535, 65536, 2**64 - 1]


@pytest.fixture(scope="module")
def data():
    rng = random.Random(1234)
    return rng.randbytes(max(LENGTHS) + 1)


def test_known_digests():
    for case in load_vectors("blake3.json")["digests"]:
        assert _core.blake3_hash(case["input"].encode()).hex() == case["hex"]


def counter_bytes(n):
    """The Bao vectors' input: a 4-byte little-endian counter starting at 1, cut to n bytes."""
    return b"".join(i.to_bytes(4, "little") for i in range(1, n // 4 + 2))[:n]


@pytest.mark.parametrize("case", load_vectors("blake3_lengths.json")["cases"], ids=lambda c: str(c["input_len"]))
def test_shared_vectors_in_memory_and_as_files(case, make_file):
    # The same file the C++ suite reads: every chunk and subtree boundary.
    data = counter_bytes(case["input_len"])
    assert _core.blake3_hash(data).hex() == case["hash"]
    assert _core.blake3_hash_mt(data, 3).hex() == case["hash"]
    assert _core.blake3_hash_file_root(make_file(data), 1024, None).hex() == case["hash"]


@pytest.mark.parametrize("length", LENGTHS)
def test_every_thread_count_gives_the_reference_digest(data, length):
    chunk = data[:length]
    expected = reference.blake3(chunk).digest()
    assert _core.blake3_hash(chunk) == expected
    for threads in THREADS:
        assert _core.blake3_hash_mt(chunk, threads) == expected, threads


def test_unaligned_large_inputs_with_many_threads():
    # Lengths whose subtree runs have many parts exercise the joining of pieces.
    rng = random.Random(7)
    for _ in range(6):
        length = rng.randrange(MIB, 24 * MIB)
        chunk = os.urandom(length)
        assert _core.blake3_hash_mt(chunk, rng.choice([2, 3, 5, 16])) == reference.blake3(chunk).digest(), length


def test_bytes_subclass_is_accepted():
    class B(bytes):
        pass

    assert _core.blake3_hash(B(b"abc")) == _core.blake3_hash(b"abc")


def test_batch_orders_digests_and_accepts_integer_sequences():
    a, b = _core.blake3_hash(b"a"), _core.blake3_hash(b"b")
    assert _core.batch_blake3_hash([b"a", b"b"], None) == [a, b]
    assert _core.batch_blake3_hash([[97], b"a", (97,), bytearray(b"a")], 1) == [a, a, a, a]
    assert _core.batch_blake3_hash((b"a", b"b"), num_threads=2) == [a, b]
    assert _core.batch_blake3_hash([], 4) == []
    big = os.urandom(3 * MIB + 17)
    assert _core.batch_blake3_hash([big, b""], 4) == [reference.blake3(big).digest(), reference.blake3(b"").digest()]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: _core.blake3_hash(bytearray(b"x")), TypeError,
         "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
        (lambda: _core.blake3_hash(memoryview(b"x")), TypeError,
         "argument 'data': 'memoryview' object cannot be converted to 'PyBytes'"),
        (lambda: _core.blake3_hash("x"), TypeError,
         "argument 'data': 'str' object cannot be converted to 'PyBytes'"),
        (lambda: _core.blake3_hash_mt(b"x", None), TypeError,
         "argument 'num_threads': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: _core.blake3_hash_mt(b"x", -1), OverflowError, None),
        (lambda: _core.blake3_hash_mt(b"x", 2**64), OverflowError, None),
        (lambda: _core.blake3_hash_mt(b"x", 1.0), TypeError,
         "argument 'num_threads': 'float' object cannot be interpreted as an integer"),
        (lambda: _core.batch_blake3_hash(["a"], None), TypeError,
         "argument 'chunks': Can't extract `str` to `Vec`"),
        (lambda: _core.batch_blake3_hash("ab", None), TypeError,
         "argument 'chunks': Can't extract `str` to `Vec`"),
        (lambda: _core.batch_blake3_hash([[256]], None), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: _core.batch_blake3_hash([[-1]], None), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: _core.batch_blake3_hash([[1.5]], None), TypeError,
         "argument 'chunks': 'float' object cannot be interpreted as an integer"),
        (lambda: _core.batch_blake3_hash(5, None), TypeError,
         "argument 'chunks': 'int' object cannot be converted to 'Sequence'"),
        (lambda: _core.batch_blake3_hash([5], None), TypeError,
         "argument 'chunks': 'int' object cannot be converted to 'Sequence'"),
    ],
)
def test_argument_conversion_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
