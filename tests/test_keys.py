"""Key ids of Ed25519 signing keys, against an independent implementation."""

import os

import nacl.signing
import pytest

from conftest import load_vectors
from kestrum import _core


def test_rfc8032_vectors():
    # The vectors the C++ suite signs and verifies; here the key ids.
    for vector in load_vectors("ed25519.json")["vectors"]:
        assert _core.key_id_from_signing_key_hex(vector["seed"]) == vector["public_key"]


def test_key_ids_equal_pynacl_public_keys():
    for _ in range(50):
        seed = os.urandom(32)
        expected = nacl.signing.SigningKey(seed).verify_key.encode().hex()
        assert _core.key_id_from_signing_key_hex(seed.hex()) == expected
        assert _core.key_id_from_signing_key_hex(seed.hex().upper()) == expected


@pytest.mark.parametrize(
    "key, message",
    [
        ("a" * 63, "decode signing key: invalid signing key hex"),
        ("a" * 63 + "g", "decode signing key: invalid signing key hex"),
        ("é" * 32, "decode signing key: invalid signing key hex"),
        ("a" * 62, "decode signing key: signing key must be 32 bytes"),
        ("a" * 66, "decode signing key: signing key must be 32 bytes"),
        ("", "decode signing key: signing key must be 32 bytes"),
    ],
)
def test_bad_keys(key, message):
    with pytest.raises(ValueError) as info:
        _core.key_id_from_signing_key_hex(key)
    assert type(info.value) is ValueError
    assert str(info.value) == message


def test_argument_errors():
    with pytest.raises(TypeError) as info:
        _core.key_id_from_signing_key_hex(b"00" * 32)
    assert str(info.value) == "argument 'signing_key_hex': 'bytes' object cannot be converted to 'PyString'"
