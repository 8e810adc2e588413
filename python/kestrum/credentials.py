"""Content Credentials (C2PA) for releases: certificates for release keys, and the
release key's signer for the C2PA SDK.

A C2PA signer presents an X.509 chain for its key. A publisher makes a root CA once
(its key kept offline) and issues an end-entity certificate for each release key, in a
file or on a token (only its public key is needed); validators are given the root as
their trust anchor, and it never travels inside a release.

    root = kestrum.credentials.make_root("root.key", "root.pem", name="Example News root")
    chain = kestrum.credentials.issue_certificate("root.pem", "root.key", key, name="Example News releases",
                                                  out="release.chain.pem")
"""

from __future__ import annotations

import json
import os

from kestrum import _core
from kestrum.errors import KeyFileError
from kestrum.messages import one_line
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

    from kestrum.keys import Key

    PathLike = str | os.PathLike[str]

ROOT_DAYS = 3650
CERTIFICATE_DAYS = 365


class Certificate(Value):
    """A certificate written to `path`: its `subject` (RFC 2253), the Ed25519 key it
    certifies (`key_id`) and when it ends (`not_after`, RFC 3339)."""

    __slots__ = ("path", "subject", "key_id", "not_after")
    path: str
    subject: str
    key_id: str
    not_after: str


def make_root(key_path: PathLike, cert_path: PathLike, *, name: str, organization: str = "", days: int = ROOT_DAYS,
              passphrase: str | None = None) -> Certificate:
    """A publisher's root CA: a new key in `key_path` (PKCS#8 PEM, mode 600, encrypted
    with `passphrase` or KESTRUM_KEY_PASSPHRASE's; its public key in `key_path`.pub) and
    its self-signed certificate in `cert_path`, valid for `days`. None of the files may
    exist."""
    from kestrum import keys, outputs

    for path in (os.fspath(key_path), os.fspath(key_path) + ".pub", os.fspath(cert_path)):
        outputs.check_new(path)
    try:
        said = _core.write_new_root_json(os.fspath(key_path), os.fspath(cert_path), name, organization, days,
                                         keys._passphrase(passphrase))
    except (ValueError, OSError, RuntimeError) as error:
        raise KeyFileError(one_line(str(error))) from None
    return _certificate(cert_path, said)


def issue_certificate(root: PathLike, root_key: PathLike, key: Key | PathLike, *, name: str, out: PathLike,
                      days: int = CERTIFICATE_DAYS, passphrase: str | None = None) -> Certificate:
    """An end-entity certificate for the release key `key` (a Key, its key id, its
    public key file, or a token key's pkcs11: URI), issued by the root certificate
    `root` with its key `root_key` (read with `passphrase`), written to the new file
    `out`: the chain a C2PA signer presents (the root stays out of it)."""
    from kestrum import keys, outputs

    outputs.check_new(os.fspath(out))
    key_id = keys.key_id(key, "the key to certify")
    try:
        said = _core.issue_certificate_json(os.fspath(root), os.fspath(root_key), key_id, name, days, os.fspath(out),
                                            keys._passphrase(passphrase))
    except (ValueError, OSError, RuntimeError) as error:
        raise KeyFileError(one_line(str(error))) from None
    return _certificate(out, said)


def sign_callback(key: Key) -> Callable[[bytes], bytes]:
    """The C2PA SDK's signer callback for the release key `key` (Ed25519): it signs the
    COSE Sig_structures the SDK hands it, and nothing else."""
    secret = key._secret

    def sign(to_sign: bytes) -> bytes:
        return _core.sign_cose_structure(secret, to_sign)

    return sign


def _certificate(path: PathLike, said: str) -> Certificate:
    found = json.loads(said)
    return Certificate(path=os.fspath(path), subject=found["subject"], key_id=found["key_id"],
                       not_after=found["not_after"])


__all__ = ["CERTIFICATE_DAYS", "ROOT_DAYS", "Certificate", "issue_certificate", "make_root", "sign_callback"]
