"""Objects in a bucket, and files anywhere else fsspec reads by URL (s3://, gs://,
https://, ...): each read front to back exactly once, several at a time, and written
without ever replacing other bytes.

S3 is reached through s3fs (`pip install 'kestrum[s3]'`), which honours the standard AWS
settings: AWS_ENDPOINT_URL (or AWS_ENDPOINT_URL_S3), AWS_PROFILE and the shared config
and credentials files, AWS_REGION / AWS_DEFAULT_REGION, and the usual credential chain.
"""

from __future__ import annotations

import json
import threading
import time
from collections.abc import Callable, Iterable
from typing import Any

from kestrum import _core
from kestrum.clock import rfc3339
from kestrum.errors import StorageError

# A stream read alone is read in pieces of this size, on a helper thread two pieces ahead
# of the hashing; objects read side by side are read in pieces of PARALLEL_PIECE_SIZE by
# the thread that hashes them (the other objects keep the cores busy).
PIECE_SIZE = 8 << 20
PARALLEL_PIECE_SIZE = 4 << 20
# Objects read at once: a store answers every request after some milliseconds whatever
# its size, so many small objects need many requests open (16 x 4 MiB of buffers).
IN_FLIGHT = 16
# Protocols whose files read ranges on demand: read without a read-ahead cache, so that
# each byte is fetched once, in requests of the piece size.
_RANGED = ("s3", "s3a", "gs", "gcs", "abfs", "az", "adl")
_PLUGINS = {"s3": "kestrum[s3]", "s3a": "kestrum[s3]", "gs": "gcsfs", "gcs": "gcsfs", "abfs": "adlfs", "az": "adlfs"}


class ObjectError(StorageError):
    """An object cannot be read or written as asked; the message names it. `missing` is
    set when it does not exist."""

    def __init__(self, message: str, missing: bool = False):
        super().__init__(message)
        self.missing = missing


def protocol_of(url: str) -> str:
    return url.split("://", 1)[0].lower()


def filesystem(url: str, storage_options: dict[str, Any] | None = None) -> tuple[Any, str]:
    """The fsspec file system of `url` and the path in it."""
    scheme = protocol_of(url)
    try:
        import fsspec

        fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
        return fs, str(path)
    except ImportError:
        plugin = _PLUGINS.get(scheme, "fsspec and its plugin for " + scheme)
        raise ObjectError(f"{url}: reading {scheme}:// needs {plugin}: pip install '{plugin}'"
                          if plugin.startswith("kestrum") else f"{url}: reading {scheme}:// needs {plugin}") from None
    except ValueError as error:
        raise ObjectError(f"{url}: {error}") from None


def _named(error: BaseException, url: str) -> ObjectError:
    if isinstance(error, ObjectError):
        return error
    if isinstance(error, FileNotFoundError):
        return ObjectError(f"{url}: no such object", missing=True)
    text = " ".join(str(error).split()) or type(error).__name__
    if "PreconditionFailed" in text or "412" in text or type(error).__name__ == "FileExpired":
        return ObjectError(f"{url} changed since it was listed (its ETag is no longer the one listed)")
    return ObjectError(text if url in text else f"{url}: {text}")


def modified_time(info: dict[str, Any]) -> str | None:
    """The modification time a file system reports (an object's LastModified), in the
    manifest's form: whole seconds, UTC."""
    for key in ("mtime", "LastModified", "Last-Modified", "last_modified", "updated", "modified"):
        value = info.get(key)
        if value is None:
            continue
        if isinstance(value, (int, float)):
            return rfc3339(value)
        if hasattr(value, "timestamp"):
            return rfc3339(value.timestamp())
        if isinstance(value, str):
            from email.utils import parsedate_to_datetime
            try:
                return rfc3339(parsedate_to_datetime(value).timestamp())
            except (TypeError, ValueError):
                try:
                    import datetime
                    return rfc3339(datetime.datetime.fromisoformat(value.replace("Z", "+00:00")).timestamp())
                except ValueError:
                    return None
    return None


def modified_ns(info: dict[str, Any]) -> int | None:
    """An object's LastModified in nanoseconds since the epoch, when the store gives it."""
    value = info.get("LastModified") or info.get("mtime")
    if value is None:
        return None
    if hasattr(value, "timestamp"):
        return int(value.timestamp()) * 1_000_000_000 + getattr(value, "microsecond", 0) * 1000
    if isinstance(value, (int, float)):
        return int(value * 1_000_000_000)
    return None


def _open(fs: Any, path: str, url: str) -> Any:
    """The object open for one front-to-back read. Over HTTP, one streamed GET (a file
    system's default of ranged block reads fails on servers without Range support); on
    object stores, ranged GETs of the piece size without a cache. s3fs pins every GET of
    an object to the ETag it listed (If-Match): an object replaced while a release reads
    it fails instead of mixing two versions."""
    scheme = protocol_of(url)
    if scheme in ("http", "https"):
        return fs.open(path, "rb", block_size=0)
    if scheme in _RANGED:
        return fs.open(path, "rb", block_size=PIECE_SIZE, cache_type="none")
    return fs.open(path, "rb")


def object_entry(url: str, name: str, *, describe: bool = False, num_threads: int | None = None,
                 storage_options: dict[str, Any] | None = None, sha256: bool = False, alone: bool = True) -> Any:
    """The source entry of the object at `url` listed as `name` (and, with `describe`,
    its content descriptor), from one read of its bytes in bounded memory. Its size and
    modification time are what the store reports; a size that differs from the bytes read
    fails. `alone`: read on a helper thread while this one hashes; otherwise this thread
    does both (objects read side by side)."""
    try:
        fs, path = filesystem(url, storage_options)
        info = fs.info(path)
        sink: Any = _core.ContentDescriptorStream(1 << 20, num_threads) if describe else _core.Blake3Hasher(num_threads)
        update: Callable[[Any], None] = sink.update
        sha = None
        if sha256 and not describe:  # a descriptor has its own SHA-256
            import hashlib

            sha = hashlib.sha256()

            def update(piece: Any, blake3_update: Callable[[Any], None] = sink.update) -> None:
                blake3_update(piece)
                sha.update(piece)
        with _open(fs, path, url) as stream:
            if alone:
                pump(stream, update)
            else:
                _read_here(stream, update)
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions; each is named
        raise _named(error, url) from None
    length = sink.byte_length()
    if info.get("size") is not None and info["size"] != length:
        raise ObjectError(f"{url} changed size while it was read ({info['size']} bytes listed, {length} read)")
    entry = {"source_uri": name, "content_hash": None, "byte_length": length, "observed_mtime": modified_time(info)}
    if describe:
        descriptor = json.loads(sink.descriptor_json())
        entry["content_hash"] = descriptor["content_root_hash"]
        if sha256:
            entry["sha256"] = next(b["hash"] for b in descriptor["c2pa_hard_bindings"] if b["alg"] == "sha256")
        return entry, descriptor
    if sha is not None:
        entry["sha256"] = sha.hexdigest()
    entry["content_hash"] = sink.hexdigest()
    return entry


def _read_here(stream: Any, update: Callable[[Any], None]) -> None:
    buffer = bytearray(PARALLEL_PIECE_SIZE)
    view = memoryview(buffer)
    while True:
        n = stream.readinto(buffer) if hasattr(stream, "readinto") else None
        if n is None:
            piece = stream.read(PARALLEL_PIECE_SIZE)
            if not piece:
                return
            update(piece)
            continue
        if not n:
            return
        update(view[:n])


def side_by_side(task: Callable[[int], None], items: Iterable[int], in_flight: int, stop: threading.Event, name: str) -> None:
    """Runs `task` for every item with up to `in_flight` at once (in this thread for one).
    A task that sees `stop` set returns at once; an exception here (Ctrl-C) sets it and
    cancels what has not started, so nothing more is read or written."""
    from concurrent.futures import ThreadPoolExecutor

    items = list(items)
    if len(items) <= 1:
        for item in items:
            task(item)
        return
    with ThreadPoolExecutor(max_workers=max(1, min(in_flight, len(items))), thread_name_prefix=name) as pool:
        futures = [pool.submit(task, item) for item in items]
        try:
            for future in futures:
                future.result()
        except BaseException:
            stop.set()
            for future in futures:
                future.cancel()
            raise


def object_entries(located: list[tuple[str, str]], *, storage_options: dict[str, Any] | None = None, sha256: bool = False,
                   in_flight: int = IN_FLIGHT, on_done: Callable[[int, int], None] | None = None,
                   keep_going: bool = False) -> list[Any]:
    """The entries of the objects (url, name) in their order, read with up to `in_flight`
    at once. The first failure (in order) stops the rest and is raised, unless
    `keep_going`: then each failure takes its object's place as the ObjectError.
    `on_done(bytes, objects)` is told the running totals as objects complete."""
    results: list[Any] = [None] * len(located)
    done = [0, 0]
    lock = threading.Lock()
    stop = threading.Event()

    def one(i: int) -> None:
        if stop.is_set():
            return
        url, name = located[i]
        try:
            results[i] = object_entry(url, name, num_threads=1, storage_options=storage_options, sha256=sha256,
                                      alone=False)
        except ObjectError as error:
            results[i] = error
            if not keep_going:
                stop.set()
            return
        if on_done:
            with lock:
                done[0] += results[i]["byte_length"]
                done[1] += 1
                on_done(done[0], done[1])

    side_by_side(one, range(len(located)), in_flight, stop, "kestrum object")
    if not keep_going:
        for result in results:
            if isinstance(result, ObjectError):
                raise result
    return results


def pump(stream: Any, update: Callable[[Any], None]) -> None:
    """Reads `stream` on a helper thread while this thread hashes, so that reading (a
    download) and hashing overlap; at most three pieces of PIECE_SIZE are held. Streams
    that can read into a buffer reuse three buffers in turn."""
    import queue

    reuse = hasattr(stream, "readinto")
    buffers = [bytearray(PIECE_SIZE) for _ in range(3)] if reuse else []
    # One piece waits while one is hashed and one is read: a buffer is never refilled
    # while it is hashed.
    pieces: queue.Queue[Any] = queue.Queue(maxsize=1)
    stop = threading.Event()

    def hand_over(item: Any) -> bool:
        while not stop.is_set():
            try:
                pieces.put(item, timeout=0.1)
                return True
            except queue.Full:
                continue
        return False

    def read() -> None:
        try:
            turn = 0
            while not stop.is_set():
                if reuse:
                    buffer = buffers[turn % 3]
                    n = stream.readinto(buffer)
                    piece = memoryview(buffer)[:n] if n else b""
                else:
                    piece = stream.read(PIECE_SIZE)
                turn += 1
                if not hand_over(piece) or not piece:
                    return
        except BaseException as error:  # handed to the hashing side, which raises it
            hand_over(error)

    reader = threading.Thread(target=read, name="kestrum stream reader", daemon=True)
    reader.start()
    try:
        while True:
            piece = pieces.get()
            if isinstance(piece, BaseException):
                raise piece
            if not piece:
                break
            update(piece)
    finally:
        stop.set()
        reader.join()
