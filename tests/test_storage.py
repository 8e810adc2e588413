"""Deterministic S3 object keys, URIs and put receipts."""

import json

import pytest

from kestrum import _core

EMPTY_ROOT = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"


@pytest.mark.parametrize(
    "prefix, name, key",
    [
        ("/datasets/v1/", "/a/b.bin", "datasets/v1/a/b.bin"),
        (None, "/a/b.bin", "a/b.bin"),
        ("", "//a", "a"),
        ("///", "a", "a"),
        ("p", "x/", "p/x/"),
        ("p", "", "p/"),
        ("p", "///", "p/"),
        ("a//b", "c//d", "a//b/c//d"),
        ("é/", "ü", "é/ü"),
    ],
)
def test_build_key(prefix, name, key):
    assert _core.S3StorageAdaptor("bucket", prefix).build_key(name) == key


def test_build_uri_ignores_the_prefix():
    adaptor = _core.S3StorageAdaptor("b", "prefix")
    assert adaptor.build_uri("//k") == "s3://b/k"
    assert adaptor.build_uri("k/") == "s3://b/k/"
    assert _core.S3StorageAdaptor("", None).build_uri("k") == "s3:///k"


def test_put_bytes_json_receipt():
    adaptor = _core.S3StorageAdaptor("b", "ignored")
    text = adaptor.put_bytes_json("/k", b"abc", "text/plain")
    assert text == (
        '{"key":"/k","uri":"s3://b/k",'
        '"content_hash":"6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",'
        '"byte_length":3,"content_type":"text/plain"}'
    )
    assert adaptor.put_bytes_json("/k", b"abc", "text/plain") == text
    empty = json.loads(adaptor.put_bytes_json("k", b"", 'a"\n'))
    assert empty["byte_length"] == 0 and empty["content_hash"] == EMPTY_ROOT
    assert empty["content_type"] == 'a"\n'


def test_the_receipt_of_bytes_hashed_elsewhere_is_the_receipt_of_the_bytes():
    adaptor = _core.S3StorageAdaptor("b", "p")
    for data in (b"", b"abc", bytes(range(256)) * 40):
        root = _core.blake3_hash(data).hex()
        assert adaptor.receipt_json("p/k", root, len(data), "application/octet-stream") == \
            adaptor.put_bytes_json("p/k", data, "application/octet-stream")
    for bad in ("", "AB" * 32, "ab" * 31, "zz" * 32, "ab" * 33):
        with pytest.raises(ValueError, match="content_hash must be 64 lower-case hex digits"):
            adaptor.receipt_json("k", bad, 1, "t")
    with pytest.raises(OverflowError):
        adaptor.receipt_json("k", "ab" * 32, -1, "t")


def test_argument_errors():
    with pytest.raises(TypeError) as info:
        _core.S3StorageAdaptor("b", None).put_bytes_json("k", bytearray(b"x"), "t")
    assert str(info.value) == "argument 'bytes': 'bytearray' object cannot be converted to 'PyBytes'"
    with pytest.raises(TypeError) as info:
        _core.S3StorageAdaptor(b"b", None)
    assert str(info.value) == "argument 'bucket': 'bytes' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError):
        _core.S3StorageAdaptor("b", None).build_key(None)
