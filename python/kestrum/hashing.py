"""Content roots (BLAKE3, as b3sum prints them) and content descriptors of files, bytes
and streams.

    kestrum.hash_file("survey.parquet")        # '6a09...' (64 hex digits)
    kestrum.hash_bytes(b"hello")
    kestrum.describe("survey.parquet").sha256
"""

from __future__ import annotations

import json
import os

from kestrum import _core
from kestrum.errors import Error
from kestrum.messages import display, one_line
from kestrum.progress import reporting
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import BinaryIO, TypeVar

    from kestrum.progress import ProgressCallback

    PathLike = str | os.PathLike[str]
    T = TypeVar("T")

CHUNK_SIZE = 1 << 20
# Streams are hashed in pieces of this size: memory stays the same whatever comes.
STREAM_PIECE = 1 << 20

Hasher = _core.Blake3Hasher


def default_threads(threads: int | None) -> int:
    """Every core, as b3sum does, unless asked otherwise."""
    return threads if threads is not None else (os.cpu_count() or 1)


def _read_file(path: PathLike, progress: ProgressCallback | None, read: Callable[[str], T]) -> T:
    """What `read` makes of the file at `path`, told to `progress` as it goes; a failure
    names the file."""
    name = os.fspath(path)
    try:
        size: int | None = os.stat(name).st_size
    except OSError:
        size = None
    try:
        with reporting(progress, size, 1):
            return read(name)
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        raise Error(f"{display(name)}: {one_line(str(error))}") from None


def hash_file(path: PathLike, *, threads: int | None = None, progress: ProgressCallback | None = None) -> str:
    """The content root of the file at `path` (BLAKE3, 64 hex digits, what b3sum prints),
    hashed on `threads` threads (default: every core)."""
    return _read_file(path, progress, lambda name: _core.blake3_hash_file_root(name, CHUNK_SIZE,
                                                                                default_threads(threads)).hex())


def hash_bytes(data: bytes | bytearray | memoryview, *, threads: int | None = None) -> str:
    """The content root of `data` (the same as of a file holding these bytes)."""
    hasher = Hasher(threads)
    hasher.update(data)
    return hasher.hexdigest()


def hash_stream(stream: BinaryIO, *, threads: int | None = None) -> str:
    """The content root of everything `stream` (a binary file object) gives until its end,
    read in pieces of a mebibyte into one buffer."""
    hasher = Hasher(default_threads(threads))
    buffer = bytearray(STREAM_PIECE)
    view = memoryview(buffer)
    readinto = getattr(stream, "readinto", None)
    if readinto is None:
        while piece := stream.read(STREAM_PIECE):
            hasher.update(piece)
        return hasher.hexdigest()
    while n := readinto(buffer):
        hasher.update(view[:n])
    return hasher.hexdigest()


class Descriptor(Value):
    """A file's content descriptor: its content root, size, SHA-256 (its C2PA hard
    binding), and `json`, the descriptor's canonical JSON text as the core wrote it."""

    __slots__ = ("content_root", "byte_length", "sha256", "json")
    content_root: str
    byte_length: int
    sha256: str
    json: str

    def to_dict(self) -> dict[str, object]:
        """The descriptor as JSON values."""
        value: dict[str, object] = json.loads(self.json)
        return value


def describe(path: PathLike, *, artifact_id: str | None = None, media_type: str | None = None,
             chunk_size: int = CHUNK_SIZE, threads: int | None = None,
             progress: ProgressCallback | None = None) -> Descriptor:
    """The content descriptor of the file at `path`: content root and SHA-256 from one
    read."""
    text = _read_file(path, progress, lambda name: _core.content_descriptor_json(name, chunk_size, threads,
                                                                                 artifact_id, media_type, None))
    value = json.loads(text)
    sha256 = next(b["hash"] for b in value["c2pa_hard_bindings"] if b["alg"] == "sha256")
    return Descriptor(content_root=value["content_root_hash"], byte_length=value["byte_length"], sha256=sha256,
                      json=text)


__all__ = ["CHUNK_SIZE", "Descriptor", "default_threads", "Hasher", "describe", "hash_bytes", "hash_file", "hash_stream"]
