"""Content roots of files: admission of paths, chunk sizes, failures."""

import errno
import os
import random

import blake3 as reference
import pytest

from kestrum import _core

EMPTY_ROOT = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"


def enoent_text(path):
    return f"No such file or directory (os error {errno.ENOENT})"


@pytest.fixture
def ten_thousand(make_file):
    content = random.Random(3).randbytes(10000)
    return make_file(content), content


@pytest.mark.parametrize("chunk_size", [1, 7, 8191, 8192, 8193, 1 << 20, 1 << 30])
@pytest.mark.parametrize("num_threads", [None, 0, 1, 8])
def test_root_is_independent_of_chunk_size_and_threads(ten_thousand, chunk_size, num_threads):
    path, content = ten_thousand
    assert _core.blake3_hash_file_root(path, chunk_size, num_threads) == _core.blake3_hash(content)


# Around the read size, and past the size from which a helper thread reads ahead.
@pytest.mark.parametrize("size", [0, 1, 1024, 1025, 256 * 1024 - 1, 256 * 1024, 256 * 1024 + 1, 3 * (1 << 20) + 5,
                                  8 * (1 << 20) - 1, 8 * (1 << 20), 9 * (1 << 20) + 77, 21 * (1 << 20) + 3])
def test_root_matches_reference_across_read_boundaries(make_file, size):
    content = os.urandom(size)
    path = make_file(content)
    expected = reference.blake3(content).digest()
    for num_threads in (None, 1, 2, 3):
        assert _core.blake3_hash_file_root(path, 4096, num_threads) == expected, num_threads
    assert _core.blake3_content_root(path, 4096, 2) == expected


def test_empty_file(make_file):
    assert _core.blake3_hash_file_root(make_file(b""), 1024, None).hex() == EMPTY_ROOT


def test_directory_reached_through_a_symlink_is_followed(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (real / "f.bin").write_bytes(b"abc")
    (tmp_path / "link").symlink_to(real)
    assert _core.blake3_hash_file_root(str(tmp_path / "link" / "f.bin"), 1024, None) == _core.blake3_hash(b"abc")


def test_relative_paths_resolve_from_the_working_directory(tmp_path, monkeypatch):
    (tmp_path / "f.bin").write_bytes(b"abc")
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path)
    for path in ("f.bin", "./f.bin", "sub/../f.bin"):
        assert _core.blake3_hash_file_root(path, 1024, None) == _core.blake3_hash(b"abc")


def failure_cases(tmp_path):
    target = tmp_path / "target.bin"
    target.write_bytes(b"abc")
    (tmp_path / "file-link").symlink_to(target)
    (tmp_path / "dir").mkdir()
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    os.mkfifo(tmp_path / "fifo")
    missing = tmp_path / "missing.bin"
    return [
        (str(missing), 1024, OSError, f"validate input path: failed to stat path: {enoent_text(missing)}"),
        ("", 1024, OSError, f"validate input path: failed to stat path: {enoent_text('')}"),
        (str(tmp_path / "file-link"), 1024, ValueError, "validate input path: symlink paths are not allowed"),
        (str(tmp_path / "dangling"), 1024, ValueError, "validate input path: symlink paths are not allowed"),
        (str(tmp_path / "dir"), 1024, ValueError, "validate input path: path must point to a regular file"),
        (str(tmp_path / "fifo"), 1024, ValueError, "validate input path: path must point to a regular file"),
        (str(tmp_path / "a\0b"), 1024, OSError,
         "validate input path: failed to stat path: file name contained an unexpected NUL byte"),
        (str(target), 0, OSError, "hash file root: chunk_size must be greater than zero"),
        (str(target), 2**64 - 1, OSError, "hash file root: Cannot allocate memory (os error 12)"),
        (str(target), 2**63, OSError, "hash file root: Cannot allocate memory (os error 12)"),
    ]


def test_failures_have_exact_class_and_text(tmp_path):
    for path, chunk_size, exc, text in failure_cases(tmp_path):
        for call in (lambda: _core.blake3_hash_file_root(path, chunk_size, None),
                     lambda: _core.batch_blake3_hash_file_roots([path], chunk_size, None)):
            with pytest.raises(exc) as info:
                call()
            assert type(info.value) is exc, path
            assert info.value.args == (text,), path


def test_unreadable_file_reports_the_open_error(make_file):
    if os.geteuid() == 0:
        pytest.skip("root reads files regardless of their mode")
    path = make_file(b"abc")
    os.chmod(path, 0)
    with pytest.raises(OSError, match=r"^hash file root: Permission denied \(os error 13\)$"):
        _core.blake3_hash_file_root(path, 1024, None)


@pytest.mark.parametrize("num_threads", [None, 1, 2, 8])
def test_batch_returns_roots_in_order_and_stops_at_first_failure(make_file, tmp_path, num_threads):
    a = make_file(b"a", "a.bin")
    b = make_file(b"b", "b.bin")
    large_content = random.Random(5).randbytes(40 << 20)  # hashed on all threads, after the small files
    large = make_file(large_content, "large.bin")
    roots = [_core.blake3_hash(b"a"), reference.blake3(large_content).digest(), _core.blake3_hash(b"b")]
    assert _core.batch_blake3_hash_file_roots([a, large, b, a] * 3, 1024, num_threads) == (roots + roots[:1]) * 3
    assert _core.batch_blake3_hash_file_roots((), 1024, num_threads) == []
    # The failure reported is the first in order, whichever thread met which first.
    missing, unreadable = str(tmp_path / "missing.bin"), tmp_path / "link"
    unreadable.symlink_to(a)
    with pytest.raises(OSError) as info:
        _core.batch_blake3_hash_file_roots([a, large, missing, b] + [str(unreadable)] * 20, 1024, num_threads)
    assert str(info.value) == f"validate input path: failed to stat path: {enoent_text(missing)}"
    with pytest.raises(ValueError) as info:
        _core.batch_blake3_hash_file_roots([b] * 20 + [str(unreadable), large, missing], 1024, num_threads)
    assert str(info.value) == "validate input path: symlink paths are not allowed"


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda p: _core.blake3_hash_file_root(p, -1, None), OverflowError, None),
        (lambda p: _core.blake3_hash_file_root(p, 1024, -1), OverflowError, None),
        (lambda p: _core.blake3_hash_file_root(__import__("pathlib").Path(p), 1024, None), TypeError,
         "argument 'path': 'PosixPath' object cannot be converted to 'PyString'"),
        (lambda p: _core.blake3_hash_file_root(p.encode(), 1024, None), TypeError,
         "argument 'path': 'bytes' object cannot be converted to 'PyString'"),
        (lambda p: _core.blake3_hash_file_root(p, None, None), TypeError,
         "argument 'chunk_size': 'NoneType' object cannot be interpreted as an integer"),
        (lambda p: _core.blake3_hash_file_root("\ud800", 1024, None), UnicodeEncodeError, None),
        (lambda p: _core.batch_blake3_hash_file_roots(p, 1024, None), TypeError,
         "argument 'paths': Can't extract `str` to `Vec`"),
        (lambda p: _core.batch_blake3_hash_file_roots([p, 5], 1024, None), TypeError,
         "argument 'paths': 'int' object cannot be converted to 'PyString'"),
        (lambda p: _core.batch_blake3_hash_file_roots([p], -1, None), OverflowError, None),
    ],
)
def test_argument_errors_come_before_any_file_access(tmp_path, call, exc, text):
    # The path does not exist: an argument error must still win.
    with pytest.raises(exc) as info:
        call(str(tmp_path / "missing.bin"))
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
