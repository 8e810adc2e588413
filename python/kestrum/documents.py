"""Reading the documents kestrum is given (packages, bundles, listings, envelopes,
commitments): regular files of bounded size, read as UTF-8, and believed only once the
core's strict reader has read them as their record (a repeated key, a wrong type, a
missing field are refused, as the core itself would refuse them)."""

from __future__ import annotations

import json
import os
import stat
from pathlib import Path

from kestrum import _core
from kestrum.errors import DocumentError, StorageError
from kestrum.messages import one_line

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any
from kestrum.locations import is_url

# A release of a million files has a listing (and a package of one of its files) of about
# 200 MB; nothing a command reads is larger.
MAX_DOCUMENT_BYTES = 1 << 30
BUNDLE_FILE = "bundle.json"
LISTING_FILE = "files.json"
STATE_FILE = "file-state.json"
HANDOVERS_FILE = "handovers.json"
STATEMENT_FILE = "release.intoto.jsonl"


def member(folder: str | os.PathLike[str], name: str) -> str | Path:
    """The document `name` of a release folder, on disk or at a URL (s3://.../R.release)."""
    if is_url(str(folder)):
        return f"{str(folder).rstrip('/')}/{name}"
    return Path(folder) / name


def exists(path: str | os.PathLike[str]) -> bool:
    if is_url(str(path)):
        from kestrum import objects

        try:
            fs, inner = objects.filesystem(str(path))
            try:
                objects.info(fs, inner)
            except FileNotFoundError:
                return False
            return True
        except Exception as error:  # noqa: BLE001 - every store has its own exceptions
            raise StorageError(f"cannot reach {path}: {one_line(str(error))}") from None
    return Path(path).exists()


def check_local(path: str | os.PathLike[str], what: str) -> str:
    """The path of a local document the core reads as a stream (a document of any size:
    a release of ten million files has a listing of gigabytes), checked as read_text
    checks it first: there, and a regular file (a FIFO is refused without waiting)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as error:
        raise DocumentError(f"cannot read {what} {path}: {error.strerror}") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise DocumentError(f"cannot read {what} {path}: not a regular file")
    finally:
        os.close(fd)
    return os.fspath(path)


def read_text(path: str | os.PathLike[str], what: str) -> str:
    """The text of a document: a regular file (a FIFO or device is refused without
    waiting on it), or an object at a URL, of at most MAX_DOCUMENT_BYTES, in UTF-8."""
    if is_url(str(path)):
        return _decoded(_read_object(str(path), what), what, path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as error:
        raise DocumentError(f"cannot read {what} {path}: {error.strerror}") from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        raise DocumentError(f"cannot read {what} {path}: not a regular file")
    with os.fdopen(fd, "rb") as f:
        if info.st_size > MAX_DOCUMENT_BYTES:
            raise DocumentError(f"{what} {path} is {info.st_size} bytes; a {what} is at most {MAX_DOCUMENT_BYTES}")
        try:
            data = f.read(MAX_DOCUMENT_BYTES + 1)
        except OSError as error:
            raise DocumentError(f"cannot read {what} {path}: {error.strerror}") from None
    if len(data) > MAX_DOCUMENT_BYTES:
        raise DocumentError(f"{what} {path} grew past {MAX_DOCUMENT_BYTES} bytes while it was read")
    return _decoded(data, what, path)


def _read_object(url: str, what: str) -> bytes:
    from kestrum import objects

    try:
        data = objects.read_whole(url, MAX_DOCUMENT_BYTES)
    except objects.ObjectError as error:
        if error.missing:
            raise DocumentError(f"cannot read {what} {url}: no such object") from None
        if error.too_large:
            raise DocumentError(f"{what} {url} is larger than {MAX_DOCUMENT_BYTES} bytes") from None
        raise StorageError(f"cannot read {what}: {one_line(str(error))}") from None
    except FileNotFoundError:
        raise DocumentError(f"cannot read {what} {url}: no such object") from None
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions
        raise StorageError(f"cannot read {what} {url}: {one_line(str(error))}") from None
    if len(data) > MAX_DOCUMENT_BYTES:
        raise DocumentError(f"{what} {url} is larger than {MAX_DOCUMENT_BYTES} bytes")
    return data


def _decoded(data: bytes, what: str, path: str | os.PathLike[str]) -> str:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise DocumentError(f"{what} {path} is not UTF-8 text (byte {error.start})") from None


def believe(text: str, kind: str, what: str, path: str | os.PathLike[str]) -> tuple[str, dict[str, Any]]:
    """The canonical text of `text` read strictly as the record `kind` names, and its
    value; a document the core would refuse is a DocumentError."""
    try:
        canonical = _core.canonical_document_json(kind, text)
    except (ValueError, TypeError) as error:
        raise DocumentError(f"{what} {path} cannot be read: {one_line(str(error))}") from None
    value: dict[str, Any] = json.loads(canonical)
    return canonical, value


def read(path: str | os.PathLike[str], kind: str, what: str) -> tuple[str, str, dict[str, Any]]:
    """The document's text as it is, its canonical text, and its value."""
    text = read_text(path, what)
    canonical, value = believe(text, kind, what, path)
    return text, canonical, value


def publish_envelope(path: str) -> str:
    """The canonical publish envelope of a release folder, a bundle or an envelope file."""
    source = Path(path)
    if source.is_dir():
        source = source / BUNDLE_FILE
    return read(source, "publish_envelope", "publish envelope")[1]
