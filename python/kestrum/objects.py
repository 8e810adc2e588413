"""Objects in a bucket, and files anywhere else fsspec reads by URL (s3://, gs://,
https://, ...): each read front to back exactly once, several at a time, and written
without ever replacing other bytes. Every request goes through one retry policy
(`retries`): an object store is read in ranged GETs, each asked again on its own when it
fails in passing, and a body shorter than asked is never taken for the bytes.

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
from kestrum.retries import Passing, status_of, attempt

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
    set when it does not exist, `too_large` when it holds more than was allowed."""

    def __init__(self, message: str, missing: bool = False, too_large: bool = False):
        super().__init__(message)
        self.missing = missing
        self.too_large = too_large


def protocol_of(url: str) -> str:
    return url.split("://", 1)[0].lower()


def filesystem(url: str, storage_options: dict[str, Any] | None = None) -> tuple[Any, str]:
    """The fsspec file system of `url` and the path in it. An S3 client is told not to
    retry on its own: kestrum's retries (`retries`) are the only ones, so that they are
    bounded and counted."""
    scheme = protocol_of(url)
    options = dict(storage_options or {})
    if scheme in ("s3", "s3a"):
        options.setdefault("config_kwargs", {"retries": {"total_max_attempts": 1, "mode": "standard"}})
    try:
        import fsspec

        fs, path = fsspec.core.url_to_fs(url, **options)
        if scheme in ("s3", "s3a") and getattr(fs, "retries", 1) != 1:
            fs.retries = 1  # s3fs's own retries of what it calls: ours instead (an instance of ours alone)
        return fs, str(path)
    except ImportError:
        plugin = _PLUGINS.get(scheme, "fsspec and its plugin for " + scheme)
        raise ObjectError(f"{url}: reading {scheme}:// needs {plugin}: pip install '{plugin}'"
                          if plugin.startswith("kestrum") else f"{url}: reading {scheme}:// needs {plugin}") from None
    except ValueError as error:
        raise ObjectError(f"{url}: {error}") from None


def as_object_error(error: BaseException, url: str) -> ObjectError:
    if isinstance(error, ObjectError):
        return error
    if isinstance(error, FileNotFoundError):
        return ObjectError(f"{url}: no such object", missing=True)
    text = " ".join(str(error).split()) or type(error).__name__
    if "PreconditionFailed" in text or "412" in text or type(error).__name__ == "FileExpired" or \
            status_of(error)[0] == 412:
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


def info(fs: Any, path: str) -> dict[str, Any]:
    """What the store says of the object (size, ETag, version id, ...), asked again while
    it fails in passing; FileNotFoundError when there is none."""
    found: dict[str, Any] = attempt(lambda: fs.info(path))
    return found


def version_info(fs: Any, path: str, version_id: str) -> dict[str, Any]:
    """What the store says of one version of an object (a bucket that keeps versions), in
    the form `info` gives."""
    if not _is_s3(fs):
        raise ObjectError(f"{path}: only S3 buckets keep versions of objects")
    bucket, key, _ = fs.split_path(path)
    head = attempt(lambda: fs.call_s3("head_object", Bucket=bucket, Key=key, VersionId=version_id))
    return {"size": head.get("ContentLength"), "ETag": head.get("ETag"), "VersionId": version_id,
            "LastModified": head.get("LastModified"), "type": "file"}


def ls(fs: Any, path: str) -> list[str]:
    """The names one level under `path` (objects and folders)."""
    def listed() -> list[str]:
        fs.invalidate_cache(path)
        return list(fs.ls(path, detail=False))

    return attempt(listed)


def find(fs: Any, path: str) -> dict[str, Any]:
    """Every object under `path`, with what the store says of each."""
    def listed() -> dict[str, Any]:
        fs.invalidate_cache(path)
        return fs.find(path, detail=True)  # type: ignore[no-any-return]

    return attempt(listed)


def read_range(fs: Any, path: str, start: int, end: int, *, etag: str | None = None,
               version_id: str | None = None) -> bytes:
    """Exactly the bytes [start, end) of the object: one ranged GET, asked again while it
    fails in passing (a body shorter than asked included; still short, an ObjectError). On S3 the GET is pinned to the
    object's `etag` (If-Match) and to its `version_id`: an object replaced meanwhile fails
    ("changed since it was listed") instead of mixing versions."""
    if end <= start:
        return b""

    def get() -> bytes:
        if _is_s3(fs):
            data = _s3_get(fs, path, start, end, etag, version_id)
        else:
            data = fs.cat_file(path, start=start, end=end)
        if len(data) != end - start:
            raise Passing("a body cut short")
        return bytes(data)

    try:
        return attempt(get)
    except Passing as error:  # asked enough: final, and not to be taken for a caller's own check
        raise ObjectError(f"{fs.unstrip_protocol(path)}: {error}") from None


def read_ranges(fs: Any, path: str, spans: list[tuple[int, int]], in_flight: int = IN_FLIGHT) -> list[bytes]:
    """The bytes of each span [start, end) of the object, read side by side."""
    out: list[bytes] = [b""] * len(spans)
    stop = threading.Event()

    def one(i: int) -> None:
        out[i] = read_range(fs, path, *spans[i])

    side_by_side(one, range(len(spans)), in_flight, stop, "kestrum range")
    return out


def read_whole(url: str, limit: int, storage_options: dict[str, Any] | None = None) -> bytes:
    """All the bytes of the object at `url`, when it has at most `limit` (a longer one:
    ObjectError); through the retry policy."""
    fs, path = filesystem(url, storage_options)
    try:
        found = info(fs, path)
        size = found.get("size")
        if size is None:  # a server that does not say: one streamed GET
            data = attempt(lambda: fs.cat_file(path))
        else:
            if size > limit:
                raise ObjectError(f"{url} is larger than {limit} bytes", too_large=True)
            data = read_range(fs, path, 0, size, etag=etag_of(found), version_id=found.get("VersionId"))
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions; each is named
        raise as_object_error(error, url) from None
    if len(data) > limit:
        raise ObjectError(f"{url} is larger than {limit} bytes", too_large=True)
    return bytes(data)


def _is_md5(etag: str) -> bool:
    text = etag.strip('"')
    return len(text) == 32 and all(c in "0123456789abcdef" for c in text)


def _is_s3(fs: Any) -> bool:
    return "s3" in (getattr(fs, "protocol", None) or ()) and hasattr(fs, "_call_s3")


def etag_of(found: dict[str, Any]) -> str | None:
    etag = found.get("ETag") or found.get("etag")
    return str(etag) if etag else None


def _s3_get(fs: Any, path: str, start: int, end: int, etag: str | None, version_id: str | None) -> bytes:
    from fsspec.asyn import sync

    bucket, key, listed_version = fs.split_path(path)
    pinned = {"IfMatch": etag} if etag else {}
    version = version_id or listed_version
    if version:
        pinned["VersionId"] = version

    async def get() -> bytes:
        response = await fs._call_s3("get_object", Bucket=bucket, Key=key, Range=f"bytes={start}-{end - 1}", **pinned)
        body = response["Body"]
        try:
            return bytes(await body.read())
        finally:
            body.close()

    return sync(fs.loop, get)  # type: ignore[no-any-return]


class RangedReader:
    """An object read front to back in ranged GETs of the piece size (each asked again on
    its own), as a stream that `pump` and `_read_here` take: `readinto` fills a buffer
    with the next GET."""

    def __init__(self, fs: Any, path: str, size: int, etag: str | None = None, version_id: str | None = None):
        self.fs, self.path, self.size, self.etag, self.version_id = fs, path, size, etag, version_id
        self.at = 0

    def readinto(self, buffer: Any) -> int:
        n = min(len(buffer), self.size - self.at)
        if n <= 0:
            return 0
        data = read_range(self.fs, self.path, self.at, self.at + n, etag=self.etag, version_id=self.version_id)
        buffer[:n] = data
        self.at += n
        return n

    def __enter__(self) -> RangedReader:
        return self

    def __exit__(self, *exc: object) -> None:
        pass


def _open(fs: Any, path: str, url: str, found: dict[str, Any]) -> Any:
    """The object open for one front-to-back read. On object stores, ranged GETs of the
    piece size, each retried on its own and pinned to the ETag listed. Over HTTP, one
    streamed GET (servers need not support ranges); its failure fails the read, which is
    then asked again whole."""
    scheme = protocol_of(url)
    if scheme in _RANGED and found.get("size") is not None:
        return RangedReader(fs, path, int(found["size"]), etag_of(found), found.get("VersionId"))
    if scheme in ("http", "https"):
        return fs.open(path, "rb", block_size=0)
    return fs.open(path, "rb")


def object_entry(url: str, name: str, *, describe: bool = False, num_threads: int | None = None,
                 storage_options: dict[str, Any] | None = None, sha256: bool = False, alone: bool = True,
                 version_id: str | None = None, expect: tuple[str, int] | None = None) -> Any:
    """The source entry of the object at `url` listed as `name` (and, with `describe`,
    its content descriptor), from one read of its bytes in bounded memory. Its size and
    modification time are what the store reports; a size that differs from the bytes read
    fails. `alone`: read on a helper thread while this one hashes; otherwise this thread
    does both (objects read side by side). `version_id` reads that version of the object
    (a bucket that keeps versions).

    A body changed on its way is not taken for the object: an object whose ETag is the MD5
    of its bytes (one sent whole) is checked against it, and one `expect`ed to have a root
    and length that does not is read again; either is read again whole, a bounded number
    of times (after which the bytes read are what is reported, and judged)."""
    def read() -> tuple[Any, Any, dict[str, Any]]:
        sink: Any = _core.ContentDescriptorStream(1 << 20, num_threads) if describe else _core.Blake3Hasher(num_threads)
        updates: list[Callable[[Any], None]] = [sink.update]
        sha = digest = None
        if sha256 and not describe:  # a descriptor has its own SHA-256
            import hashlib

            sha = hashlib.sha256()
            updates.append(sha.update)
        etag = etag_of(found)
        if etag and _is_md5(etag) and protocol_of(url) in ("s3", "s3a"):
            import hashlib

            digest = hashlib.md5(usedforsecurity=False)
            updates.append(digest.update)
        if len(updates) == 1:
            update = updates[0]
        else:
            def update(piece: Any) -> None:
                for one in updates:
                    one(piece)
        with _open(fs, path, url, found) as stream:
            if alone:
                pump(stream, update)
            else:
                _read_here(stream, update)
        if digest is not None and etag is not None and digest.hexdigest() != etag.strip('"'):
            raise Passing("a body that is not the object's bytes")
        if expect is not None and (sink.hexdigest() if not describe else None, sink.byte_length()) != \
                (expect[0] if not describe else None, expect[1]):
            mismatched.append(sink)
            raise Passing("a body that is not the object's bytes")
        return sink, sha, found

    mismatched: list[Any] = []
    try:
        fs, path = filesystem(url, storage_options)
        found = info(fs, path) if version_id is None else version_info(fs, path, version_id)
        try:
            sink, sha, found = attempt(read)
        except Passing:
            if not mismatched:
                raise
            sink, sha = mismatched[-1], None  # read the same way every time: what the object holds
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions; each is named
        raise as_object_error(error, url) from None
    length = sink.byte_length()
    if found.get("size") is not None and found["size"] != length:
        raise ObjectError(f"{url} changed size while it was read ({found['size']} bytes listed, {length} read)")
    entry = {"source_uri": name, "content_hash": None, "byte_length": length, "observed_mtime": modified_time(found)}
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


def object_entries(located: list[tuple[str, str]] | list[tuple[str, str, str | None]], *,
                   storage_options: dict[str, Any] | None = None, sha256: bool = False,
                   in_flight: int = IN_FLIGHT, on_done: Callable[[int, int], None] | None = None,
                   keep_going: bool = False, expected: list[tuple[str, int]] | None = None) -> list[Any]:
    """The entries of the objects (url, name), or (url, name, version id), in their
    order, read with up to `in_flight` at once. The first failure (in order) stops the rest and is raised, unless
    `keep_going`: then each failure takes its object's place as the ObjectError.
    `on_done(bytes, objects)` is told the running totals as objects complete; `expected`
    (a root and length for each) has objects that do not hash to theirs read again."""
    results: list[Any] = [None] * len(located)
    done = [0, 0]
    lock = threading.Lock()
    stop = threading.Event()

    def one(i: int) -> None:
        if stop.is_set():
            return
        url, name, *version = located[i]
        try:
            results[i] = object_entry(url, name, num_threads=1, storage_options=storage_options, sha256=sha256,
                                      alone=False, version_id=version[0] if version else None,
                                      expect=expected[i] if expected else None)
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
