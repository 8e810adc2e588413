"""Signing keys: made in a new file only its owner can read (PKCS#8 PEM, with the public
key beside it as NAME.pub), read from a key file or the environment and never from a
command line, never shown; keys held by a PKCS#11 token (an HSM, a smart card), named by
a pkcs11: URI, which sign on the token; and key ids, given as themselves or as public
key files.

    key = kestrum.Key.generate("publisher.key")   # writes publisher.key and publisher.key.pub
    key = kestrum.Key.load("publisher.key")
    key = kestrum.Key.load("pkcs11:token=Publisher;object=release?module-path=/usr/lib/softhsm/libsofthsm2.so")
    key.key_id                                     # 64 hex digits, safe to publish

A token's module comes from the URI's module-path (else KESTRUM_PKCS11_MODULE) and its
PIN from the URI's pin-source=file:PATH (else KESTRUM_PKCS11_PIN); a token key opens one
session per process, closed at exit or by `close_tokens()`.
"""

from __future__ import annotations

import os
import re

from kestrum import _core
from kestrum.errors import KeyFileError
from kestrum.messages import display, one_line
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import NoReturn

    from kestrum.releases import Release

    PathLike = str | os.PathLike[str]

KEY_ENVIRONMENT = "KESTRUM_SIGNING_KEY"
PASSPHRASE_ENVIRONMENT = "KESTRUM_KEY_PASSPHRASE"
TOKEN_MODULE_ENVIRONMENT = "KESTRUM_PKCS11_MODULE"
TOKEN_PIN_ENVIRONMENT = "KESTRUM_PKCS11_PIN"
# A passphrase file holds one line of at most this many bytes.
MAX_PASSPHRASE_BYTES = 1024
_HEX_KEY = re.compile(r"\s*[0-9A-Fa-f]{64}\s*")
_KEY_ID = re.compile(r"[0-9a-fA-F]{64}")


def is_token_uri(text: str) -> bool:
    """Whether `text` names a key on a PKCS#11 token (a pkcs11: URI)."""
    return text[:7].lower() == "pkcs11:"


_tokens_opened = False


def close_tokens() -> None:
    """Closes the PKCS#11 sessions this process opened (done at exit too); a token key
    used again opens a new one."""
    global _tokens_opened
    if _tokens_opened:
        _core.close_token_keys()
        _tokens_opened = False


def _token_opened() -> None:
    global _tokens_opened
    if not _tokens_opened:
        import atexit

        atexit.register(close_tokens)
        _tokens_opened = True


class Key:
    """A signing key (Ed25519), held in memory or by a PKCS#11 token. It is never shown:
    its repr names only its key id, and it cannot be pickled (a key sent to a cluster's
    workers would be written out on the way)."""

    __slots__ = ("_secret", "_key_id")

    def __init__(self, secret: str) -> None:
        # What the core read and checked (`load`, `from_environment`), or a token key's
        # URI; not for callers.
        self._secret = secret
        self._key_id = _core.key_id_from_signing_key_hex(secret)

    @classmethod
    def _on_token(cls, uri: str) -> Key:
        _token_opened()
        try:
            return cls(uri)
        except (ValueError, OSError, RuntimeError) as error:
            raise KeyFileError(one_line(str(error))) from None

    @property
    def on_token(self) -> bool:
        """Whether the key is held by a PKCS#11 token (it signs there)."""
        return is_token_uri(self._secret)

    def write_public_key(self, path: PathLike) -> str:
        """Writes the key's public key to the new file `path` (SubjectPublicKeyInfo PEM,
        what `--trust` and `openssl pkey -pubin` read); returns the path."""
        return write_public_key(path, self._key_id)

    @classmethod
    def generate(cls, path: PathLike, *, passphrase: str | None = None) -> Key:
        """A new key, written to the new file `path` (PKCS#8 PEM, mode 600; encrypted with
        `passphrase`, or else the one KESTRUM_KEY_PASSPHRASE holds, as OpenSSL encrypts
        PKCS#8: PBKDF2 and AES-256) with its public key in `path`.pub
        (SubjectPublicKeyInfo PEM); neither may exist. Given a pkcs11: URI, the key is
        made on the token (under the URI's object label, never leaving it), and nothing
        is written: `write_public_key` writes its public key file."""
        from kestrum import outputs

        target = os.fspath(path)
        if is_token_uri(target):
            _token_opened()
            try:
                _core.generate_token_key(target)
            except (ValueError, OSError, RuntimeError) as error:
                raise KeyFileError(one_line(str(error))) from None
            return cls._on_token(target)
        outputs.check_new(target)
        outputs.check_new(target + ".pub")
        secret = _passphrase(passphrase)
        try:
            _core.write_new_key(target, secret)
        except (ValueError, OSError, RuntimeError) as error:
            raise KeyFileError(one_line(str(error))) from None
        return cls.load(target, passphrase=secret)

    @classmethod
    def load(cls, path: PathLike, *, passphrase: str | None = None) -> Key:
        """The secret key in the file `path`: a PKCS#8 PEM file (or an earlier kestrum hex
        key file) that only its owner can read. An encrypted one is read with
        `passphrase`, or else the one KESTRUM_KEY_PASSPHRASE holds. A public key, a file
        others can read, a damaged file, a key of another algorithm or a wrong passphrase
        is refused, naming the file. A pkcs11: URI names a key on a token: its session
        opens here (module and PIN as the URI or the environment says)."""
        text = os.fspath(path)
        if is_token_uri(text):
            return cls._on_token(text)
        if _HEX_KEY.fullmatch(text) and not os.path.lexists(text):
            # A key pasted where its file belongs: say so without showing it.
            raise KeyFileError(f"a key file is needed, and the value given looks like a key itself (not shown); put "
                               f"the key in a file only you can read, or in {KEY_ENVIRONMENT}")
        try:
            return cls(_core.signing_key_from_file(text, _passphrase(passphrase)))
        except (ValueError, OSError) as error:
            raise KeyFileError(_asked(error)) from None

    @classmethod
    def from_environment(cls, name: str = KEY_ENVIRONMENT, *, passphrase: str | None = None) -> Key:
        """The secret key held by the environment variable `name` (its PEM, encrypted PEM
        or hex text, or the pkcs11: URI of a token key)."""
        text = os.environ.get(name, "")
        if not text.strip():
            raise KeyFileError(f"no signing key: {name} is not set")
        if is_token_uri(text.strip()):
            return cls._on_token(text.strip())
        try:
            return cls(_core.signing_key_from_text(text, name, _passphrase(passphrase)))
        except ValueError as error:
            raise KeyFileError(_asked(error)) from None

    @property
    def key_id(self) -> str:
        """The key's id: its public key, 64 hex digits (what customers pin)."""
        return self._key_id

    def __repr__(self) -> str:
        return f"Key(key_id={self._key_id!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Key) and other._key_id == self._key_id

    def __hash__(self) -> int:
        return hash(self._key_id)

    def __reduce__(self) -> NoReturn:
        raise TypeError("a signing key cannot be pickled; load it where it signs")

    def __copy__(self) -> Key:
        return self

    def __deepcopy__(self, memo: object) -> Key:
        return self


def _passphrase(given: str | None) -> str | None:
    """The passphrase given, or else the one the environment holds."""
    return given if given is not None else (os.environ.get(PASSPHRASE_ENVIRONMENT) or None)


def _asked(error: Exception) -> str:
    """The core's refusal, saying how a passphrase is given where one is missing."""
    text = one_line(str(error))
    if text.endswith("is encrypted: give its passphrase"):
        text += f" (--passphrase-file FILE, or {PASSPHRASE_ENVIRONMENT})"
    return text


def passphrase_from_file(path: PathLike) -> str:
    """The passphrase in the file `path`: its first line (without the line break), as
    `openssl -passin file:` reads it. Like a key file, it must be a regular file only its
    owner can read."""
    import stat

    name = os.fspath(path)
    shown = display(name)
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as error:
        raise KeyFileError(f"cannot read passphrase file {shown}: {error.strerror}") from None
    with os.fdopen(fd, "rb") as f:
        info = os.fstat(f.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise KeyFileError(f"cannot read passphrase file {shown}: not a regular file")
        if info.st_mode & 0o077:
            raise KeyFileError(f"passphrase file {shown} can be read by other users; chmod 600 it")
        data = f.read(MAX_PASSPHRASE_BYTES + 1)
    line = data.split(b"\n", 1)[0].removesuffix(b"\r")
    if len(line) > MAX_PASSPHRASE_BYTES:
        raise KeyFileError(f"passphrase file {shown}: its first line is longer than {MAX_PASSPHRASE_BYTES} bytes")
    if not line:
        raise KeyFileError(f"passphrase file {shown} is empty")
    try:
        return line.decode("utf-8")
    except UnicodeDecodeError:
        raise KeyFileError(f"passphrase file {shown} is not UTF-8 text") from None


class KeyInfo(Value):
    """What a key file holds, as it may be shown (never its secret): its `kind`
    ("secret" or "public"), its `format`, its `key_id`, and its `path`."""

    __slots__ = ("path", "kind", "format", "key_id")
    path: str
    kind: str
    format: str
    key_id: str


def key_info(path: PathLike, *, passphrase: str | None = None) -> KeyInfo:
    """What the key file `path` (or the token key a pkcs11: URI names) holds. An
    encrypted secret key's id comes from its passphrase (or KESTRUM_KEY_PASSPHRASE's),
    else from the public key beside it."""
    import json

    name = os.fspath(path)
    if is_token_uri(name):
        _token_opened()
    try:
        found = json.loads(_core.key_file_info_json(name, _passphrase(passphrase)))
    except (ValueError, OSError, RuntimeError) as error:
        raise KeyFileError(_asked(error)) from None
    return KeyInfo(path=name, kind=found["kind"], format=found["format"], key_id=found["key_id"])


def signing_key(key: Key | PathLike | None, passphrase: str | None = None) -> Key:
    """The key to sign with: a Key, a key file, or (given none) KESTRUM_SIGNING_KEY; an
    encrypted one read with `passphrase` (or KESTRUM_KEY_PASSPHRASE's)."""
    if isinstance(key, Key):
        return key
    if key is None:
        if not os.environ.get(KEY_ENVIRONMENT, "").strip():
            raise KeyFileError(f"no signing key: pass a key file or set {KEY_ENVIRONMENT}")
        return Key.from_environment(passphrase=passphrase)
    return Key.load(key, passphrase=passphrase)


def key_id(value: Key | PathLike, what: str = "the key") -> str:
    """A key id given as itself (64 hex digits), as a public key file (KEYFILE.pub) or as
    a Key; a secret key file is refused without a word of what it holds."""
    if isinstance(value, Key):
        return value.key_id
    text = os.fspath(value)
    if is_token_uri(text):
        return Key.load(text).key_id
    if os.path.lexists(text):
        try:
            return _core.key_id_from_key_file(text)
        except (ValueError, OSError) as error:
            raise KeyFileError(f"{what}: {one_line(str(error))}") from None
    if not _KEY_ID.fullmatch(text.strip()):
        # A long run of hex digits could be a secret key: it is described, not shown.
        shown = f"a value of {len(text)} hex digits" if re.fullmatch(r"\s*[0-9A-Fa-f]{32,}\s*", text) else display(text)
        raise KeyFileError(f"{what} must be a key id (64 hex digits) or a public key file (KEYFILE.pub, as kestrum "
                           f"keygen writes it); {shown} is neither")
    return text.strip().lower()


def write_public_key(path: PathLike, key_id: str) -> str:
    """Writes the public key `key_id` to the new file `path` (SubjectPublicKeyInfo PEM);
    returns the path."""
    from kestrum import outputs

    target = os.fspath(path)
    outputs.check_new(target)
    try:
        _core.write_public_key_file(target, key_id)
    except (ValueError, OSError, RuntimeError) as error:
        raise KeyFileError(one_line(str(error))) from None
    return target


def signatures_made() -> int:
    """How many signatures release keys (in memory or on tokens) have made in this
    process: a release makes a handful, however many files it lists."""
    return int(_core.signatures_made())


def trusted_key(value: Key | PathLike | None, what: str = "the trusted key") -> str | None:
    """A pinned publisher key as its key id, or None."""
    return None if value is None else key_id(value, what)




class Handover(Value):
    """A key hand-over written to `path`: the `dataset` line it governs, the key that
    handed over (`from_key`), the key that signs from now on (`to_key`; None when the
    line ends), the first version it governs (`effective_from`) and when (`at`)."""

    __slots__ = ("path", "dataset", "from_key", "to_key", "effective_from", "at")
    path: str
    dataset: str
    from_key: str
    to_key: str | None
    effective_from: str
    at: str


def handover(release: Release | PathLike, *, key: Key | PathLike | None, to: Key | PathLike | None, effective_from: str,
             out: PathLike, at: str | None = None) -> Handover:
    """Hands the line of `release` (its latest release, signed by `key`) over to the key
    `to` (a key id, a public key file or a Key), or with `to=None` retires the key and
    ends the line, from the dataset version `effective_from` on; written to the new file
    `out`, which the next release is made with (`release(..., handover=out)`)."""
    from pathlib import Path

    from kestrum import documents, outputs
    from kestrum.clock import now_rfc3339
    from kestrum.errors import Error

    out_path = Path(os.fspath(out))
    outputs.check_new(out_path)
    where = release.path if isinstance(release, Value) else os.fspath(release)
    folder = Path(where)
    bundle_text, _, bundle = documents.read(folder / documents.BUNDLE_FILE, "bundle", "bundle")
    envelope = bundle["publish_envelope"]
    handovers_path = folder / documents.HANDOVERS_FILE
    line = documents.read(handovers_path, "key_handovers", "key hand-overs")[0] if handovers_path.exists() else None
    signer = signing_key(key)
    successor = key_id(to, "the next key") if to is not None else None
    when = at or now_rfc3339(after=envelope["issued_at"])
    try:
        text = _core.key_handover_json(bundle_text, signer._secret, successor, effective_from, when, line)
    except (ValueError, TypeError) as error:
        raise Error(f"{where}: {one_line(str(error))}") from None
    outputs.write_new(out_path, text + "\n")
    return Handover(path=os.fspath(out_path), dataset=envelope["dataset_id"], from_key=signer.key_id,
                    to_key=successor, effective_from=effective_from, at=when)


__all__ = ["KEY_ENVIRONMENT", "PASSPHRASE_ENVIRONMENT", "TOKEN_MODULE_ENVIRONMENT", "TOKEN_PIN_ENVIRONMENT", "Handover",
           "Key", "KeyInfo", "close_tokens", "handover", "is_token_uri", "key_id", "key_info", "passphrase_from_file",
           "signatures_made", "signing_key", "trusted_key", "write_public_key"]
