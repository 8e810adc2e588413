"""Publishing a release to a bucket (`publish`): its documents (bundle, listing, statement, key
hand-overs) and, when asked, its files, under the keys `S3StorageAdaptor.build_key`
gives, never replacing other bytes.

Every object is checked against what the bucket then holds: read back and hashed, and
its receipt (the adaptor's: key, URI, BLAKE3, length, content type) made from what was
read. An object already holding the same bytes is left as it is, so publishing the same
release again changes nothing, and a publish that was interrupted finishes when run
again; an object holding other bytes stops the publish and is never overwritten (new
objects are written with If-None-Match: *, so one written meanwhile by someone else is
not replaced either). The bundle goes last: a bucket holding it holds the whole release.

Layout under s3://BUCKET/PREFIX: the files at their paths in the listing (so the prefix
is the delivered folder), and the documents in the folder named after the release
folder (PREFIX/survey-1.release/bundle.json, ...), which checks of the prefix leave out.
With ranges, each file's content descriptor and Bao outboard go there too
(PREFIX/survey-1.release/ranges/PATH.descriptor.json and PATH.obao), so that a proof of
any range of a file can be cut from the bucket reading only the range and the outboard
parents on its way. A release that gives its files Content Credentials has their
sidecar C2PA manifests published there too (PREFIX/survey-1.release/c2pa/PATH.c2pa).
"""

from __future__ import annotations

import os
import stat
import threading
from collections import namedtuple
from collections.abc import Callable
from pathlib import Path

from kestrum import _core, documents as release_documents, objects, outputs
from kestrum.errors import DocumentError, Error, StorageError
from kestrum.locations import BeneathError, open_beneath
from kestrum.messages import one_line
from kestrum.progress import Counter, reporting
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from kestrum.progress import ProgressCallback
    from kestrum.releases import Release

BUNDLE = "bundle.json"
LISTING = "files.json"
STATEMENT = "release.intoto.jsonl"
HANDOVERS = "handovers.json"
# Documents in the order they are published: the bundle, which commits to the rest, last.
DOCUMENTS = (LISTING, STATEMENT, HANDOVERS, BUNDLE)
CONTENT_TYPES = {".json": "application/json", ".jsonl": "application/jsonl"}
SIDECAR_CONTENT_TYPE = "application/c2pa"
FILE_CONTENT_TYPE = "application/octet-stream"
RANGES = "ranges"
DESCRIPTOR_SUFFIX = ".descriptor.json"
OUTBOARD_SUFFIX = ".obao"
# Objects up to this size are sent in one request; larger ones in parts of this size.
PART_SIZE = 8 << 20


class PublishError(StorageError):
    """A publish cannot go on; the message names the object or file and why."""


# One object to publish: its `key` and `uri`, its `content_type`, what it must hold
# (`root`, BLAKE3 hex, and `size`), and where its bytes come from: `data` (bytes) or the
# file `relative` beneath the folder `folder`. Uploads marked `in_order` (the release's
# documents) go one by one after all the others, in their order.
Upload = namedtuple("Upload", "key uri content_type root size data folder relative in_order",
                    defaults=(None, None, None, False))


def split_bucket_url(url: str) -> tuple[str, str]:
    """The bucket and the prefix of s3://BUCKET/PREFIX."""
    if objects.protocol_of(url) != "s3":
        raise PublishError(f"{url}: publish to an s3:// URL (s3://BUCKET/PREFIX)")
    rest = url.split("://", 1)[1]
    bucket, _, prefix = rest.partition("/")
    if not bucket:
        raise PublishError(f"{url}: no bucket")
    return bucket, prefix.strip("/")


def range_document(release_url: str, path: str, suffix: str) -> str:
    """Where a published release keeps a file's descriptor or outboard."""
    return f"{release_url.rstrip('/')}/{RANGES}/{path}{suffix}"


def plan(release_name: str, documents: dict[str, bytes], entries: list[dict[str, Any]], url: str,
         files_folder: str | None = None, ranges_folder: str | None = None,
         release_folder: str | None = None) -> tuple[Any, list[Upload]]:
    """The uploads of a release: `documents` (name -> bytes, of DOCUMENTS) under
    PREFIX/`release_name`/, and with `files_folder` the listed `entries` (each with
    source_uri, content_hash, byte_length) from that folder, first. With `ranges_folder`
    (a temporary folder), each file's descriptor and outboard too, computed there now.
    Entries that name a sidecar C2PA manifest have it sent from `release_folder`, before
    the documents."""
    bucket, prefix = split_bucket_url(url)
    adaptor = _core.S3StorageAdaptor(bucket, prefix or None)
    uploads: list[Upload] = []
    for entry in entries:
        ref = entry.get("c2pa_manifest_ref")
        if ref is None:
            continue
        if release_folder is None:
            raise PublishError(f"{entry['source_uri']}: its C2PA manifest is in the release folder, which was not given")
        key = adaptor.build_key(f"{release_name}/{ref}")
        try:
            size = os.stat(os.path.join(release_folder, ref), follow_symlinks=False).st_size
        except OSError as error:
            raise PublishError(f"cannot read {os.path.join(release_folder, ref)}: {error.strerror}") from None
        uploads.append(Upload(key, adaptor.build_uri(key), SIDECAR_CONTENT_TYPE, entry["c2pa_manifest_hash"], size,
                              None, release_folder, ref))
    if files_folder is not None:
        for entry in entries:
            key = adaptor.build_key(entry["source_uri"])
            uploads.append(Upload(key, adaptor.build_uri(key), FILE_CONTENT_TYPE, entry["content_hash"],
                                  entry["byte_length"], None, files_folder, entry["source_uri"]))
        if ranges_folder is not None:
            for entry in entries:
                uploads += _range_uploads(adaptor, release_name, entry, files_folder, ranges_folder)
    for name in DOCUMENTS:
        if name not in documents:
            continue
        data = documents[name]
        key = adaptor.build_key(f"{release_name}/{name}")
        uploads.append(Upload(key, adaptor.build_uri(key), CONTENT_TYPES[os.path.splitext(name)[1]],
                              _core.blake3_hash(data).hex(), len(data), data, in_order=True))
    return adaptor, uploads


def _range_uploads(adaptor: Any, release_name: str, entry: dict[str, Any], files_folder: str, ranges_folder: str) -> list[Upload]:
    """A file's content descriptor (its artifact id the file's name, as `kestrum deliver`
    makes it) and its Bao outboard, computed from the file, which must be the listed one."""
    import json

    path = entry["source_uri"]
    shown = os.path.join(files_folder, path)
    if entry["byte_length"] == 0:
        return []  # an empty file has no range to prove
    try:
        descriptor = _core.content_descriptor_json(shown, 1 << 20, None, path.rsplit("/", 1)[-1], None, None)
        if json.loads(descriptor)["content_root_hash"] != entry["content_hash"]:
            raise PublishError(f"{shown} is not the file the release lists: changed since the release?")
        outboard = os.path.join(ranges_folder, f"{len(os.listdir(ranges_folder))}{OUTBOARD_SUFFIX}")
        if _core.bao_outboard_file(shown, outboard).hex() != entry["content_hash"]:
            raise PublishError(f"{shown} changed while its outboard was computed")
        outboard_root = _core.blake3_hash_file_root(outboard, 1 << 20, None).hex()
    except (OSError, ValueError, RuntimeError) as error:
        raise PublishError(" ".join(str(error).split())) from None
    data = descriptor.encode()
    key = adaptor.build_key(f"{release_name}/{RANGES}/{path}{DESCRIPTOR_SUFFIX}")
    out = [Upload(key, adaptor.build_uri(key), "application/json", _core.blake3_hash(data).hex(), len(data), data)]
    key = adaptor.build_key(f"{release_name}/{RANGES}/{path}{OUTBOARD_SUFFIX}")
    out.append(Upload(key, adaptor.build_uri(key), FILE_CONTENT_TYPE, outboard_root, os.path.getsize(outboard), None,
                      ranges_folder, os.path.basename(outboard)))
    return out


def upload(adaptor: Any, uploads: list[Upload], *, in_flight: int = objects.IN_FLIGHT,
            on_done: Callable[[int, int], None] | None = None) -> tuple[list[str], int]:
    """Publishes `uploads`: files, descriptors and outboards side by side, then the
    documents one by one in order. Returns the receipts (JSON texts, in the order of
    `uploads`) and how many objects were already there."""
    receipts: list[str | None] = [None] * len(uploads)
    present = [0]
    done = [0, 0]
    lock = threading.Lock()
    stop = threading.Event()
    failures: list[tuple[int, BaseException]] = []

    def one(i: int) -> None:
        if stop.is_set():
            return
        try:
            receipt, was_there = _publish_one(adaptor, uploads[i])
        except (PublishError, objects.ObjectError) as error:
            with lock:
                failures.append((i, error))
            stop.set()
            return
        receipts[i] = receipt
        with lock:
            present[0] += was_there
            done[0] += uploads[i].size
            done[1] += 1
            if on_done:
                on_done(done[0], done[1])

    objects.side_by_side(one, [i for i, u in enumerate(uploads) if not u.in_order], in_flight, stop,
                         "kestrum upload")
    for i, u in enumerate(uploads):
        if u.in_order and not failures:
            one(i)
    if failures:
        raise PublishError(str(min(failures, key=lambda f: f[0])[1]))
    return [r or "" for r in receipts], present[0]


def _publish_one(adaptor: Any, u: Upload) -> tuple[str, bool]:
    """The receipt of `u` once the bucket holds its bytes, and whether it held them
    already."""
    fs, path = objects.filesystem(u.uri)
    held = _held(u.uri)
    if held is None:
        try:
            _write_new(fs, path, u)
        except FileExistsError:
            pass  # written meanwhile: what it holds is checked below
        held = _held(u.uri, refresh=True)
        was_there = False
        if held is None:
            raise PublishError(f"{u.uri} was written but the bucket does not hold it")
    else:
        was_there = True
    root, size = held
    if (root, size) != (u.root, u.size):
        what = "already holds" if was_there else "holds, after it was written,"
        raise PublishError(f"{u.uri} {what} other bytes ({size} bytes, BLAKE3 {root}) than the release's "
                           f"({u.size} bytes, BLAKE3 {u.root}); it is not overwritten")
    return adaptor.receipt_json(u.key, root, size, u.content_type), was_there


def _held(uri: str, refresh: bool = False) -> tuple[str, int] | None:
    """The BLAKE3 root and length of what the bucket holds at `uri` (read back whole),
    or None when it holds nothing there."""
    fs, path = objects.filesystem(uri)
    if refresh:
        fs.invalidate_cache(path)
    try:
        entry = objects.object_entry(uri, uri, num_threads=1, alone=False)
    except objects.ObjectError as error:
        if error.missing:
            return None
        raise
    return entry["content_hash"], entry["byte_length"]


def _write_new(fs: Any, path: str, u: Upload) -> None:
    """Writes the object only where none is (If-None-Match: *): FileExistsError when one
    is. A file's bytes are hashed as they are sent; bytes that are not the listed ones
    are never completed into an object."""
    if u.data is not None:
        _put_once(fs, path, u.data, u)
        return
    try:
        fd = open_beneath(u.folder, u.relative)
    except BeneathError as error:
        raise PublishError(str(error)) from None
    with os.fdopen(fd, "rb") as source:
        size = os.fstat(source.fileno()).st_size
        shown = os.path.join(u.folder, u.relative)
        if size != u.size:
            raise PublishError(f"{shown} is {size} bytes, the release lists {u.size}: not the released file")
        if size <= PART_SIZE:
            data = source.read(PART_SIZE + 1)
            _check_root(_core.blake3_hash(data).hex(), len(data), u, shown)
            _put_once(fs, path, data, u)
            return
        hasher = _core.Blake3Hasher(None)
        sent = 0
        try:
            target = fs.open(path, "xb", block_size=PART_SIZE, ContentType=u.content_type)
        except Exception as error:  # noqa: BLE001 - every store has its own exceptions
            raise _failed(u, error) from None
        try:
            while piece := source.read(PART_SIZE):
                hasher.update(piece)
                target.write(piece)
                sent += len(piece)
            _check_root(hasher.hexdigest(), sent, u, shown)
        except BaseException as error:
            _abandon(target)
            if isinstance(error, Exception) and not isinstance(error, PublishError):
                raise _failed(u, error) from None
            raise
        try:
            target.close()  # completes the upload, only where no object is
        except Exception as error:  # noqa: BLE001 - every store has its own exceptions
            _abandon(target)
            if isinstance(error, OSError) and _precondition_failed(error):
                raise FileExistsError(path) from None
            raise _failed(u, error) from None


def _failed(u: Upload, error: BaseException) -> objects.ObjectError:
    """A store's failure to write `u`, naming the object."""
    return objects.ObjectError(f"{u.uri}: {' '.join(str(error).split()) or type(error).__name__}")


def _abandon(target: Any) -> None:
    """Gives up an upload: its parts are aborted where the store still takes requests,
    and the file is closed without a flush, so that nothing is completed later (by a
    finalizer, which would also print a traceback for a store that failed)."""
    try:
        target.discard()
    except Exception:  # noqa: BLE001 - the upload is given up whatever the store says
        pass
    target.closed = True


def _check_root(root: str, size: int, u: Upload, shown: str) -> None:
    if (root, size) != (u.root, u.size):
        raise PublishError(f"{shown} is not the file the release lists (BLAKE3 {root}, {size} bytes; listed "
                           f"{u.root}, {u.size} bytes): changed since the release?")


def _put_once(fs: Any, path: str, data: bytes, u: Upload) -> None:
    bucket, key, _ = fs.split_path(path)
    try:
        fs.call_s3("put_object", Bucket=bucket, Key=key, Body=data, ContentType=u.content_type, IfNoneMatch="*")
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions
        if isinstance(error, OSError) and _precondition_failed(error):
            raise FileExistsError(path) from None
        raise _failed(u, error) from None


def _precondition_failed(error: BaseException) -> bool:
    text = str(error)
    return "PreconditionFailed" in text or "412" in text or "ConditionalRequestConflict" in text


class Publication(Value):
    """A release published: to `url`, how many `objects` (`files`, `ranges`: descriptors
    and outboards, `manifests`: sidecar C2PA manifests, `documents`), how many were
    `written` and how many were `present` already with the same bytes, and the
    `receipts` file."""

    __slots__ = ("url", "objects", "files", "ranges", "manifests", "documents", "written", "present", "receipts")
    url: str
    objects: int
    files: int
    ranges: int
    manifests: int
    documents: int
    written: int
    present: int
    receipts: str


def receipts_beside(release: str) -> Path:
    """Where a release's receipts go by default: RELEASE.receipts.jsonl beside it."""
    folder = Path(release).resolve()
    return folder.parent / f"{folder.name}.receipts.jsonl"


def publish(release: Release | str | os.PathLike[str], url: str, *, files: str | os.PathLike[str] | None = None, ranges: bool = False,
            receipts: str | os.PathLike[str] | None = None,
            progress: ProgressCallback | None = None) -> Publication:
    """Publishes the release folder `release` (a path or a Release) to `url`
    (s3://BUCKET/PREFIX): its documents under PREFIX/RELEASE-NAME/ and, with `files`
    (the released folder), every listed file at PREFIX/PATH, each checked to be the file
    the release lists; with `ranges`, each file's content descriptor and Bao outboard
    too, so that ranges can be delivered from the bucket. Nothing is overwritten; an
    object already holding the same bytes is left as it is, so publishing again finishes
    an interrupted publish. The receipts (default: RELEASE.receipts.jsonl beside the
    release) are written once everything is in the bucket."""
    import tempfile

    folder = Path(release.path if isinstance(release, Value) else os.fspath(release))
    if not folder.is_dir():
        raise DocumentError(f"{folder} is not a release folder")
    texts = {}
    for name, kind, what in ((release_documents.BUNDLE_FILE, "bundle", "bundle"),
                             (release_documents.LISTING_FILE, "file_listing", "file listing"),
                             (release_documents.HANDOVERS_FILE, "key_handovers", "key hand-overs"),
                             (release_documents.STATEMENT_FILE, None, "in-toto statement")):
        path = folder / name
        if name in (release_documents.HANDOVERS_FILE, release_documents.STATEMENT_FILE) and not path.exists():
            continue
        # Published as they are, once the core's strict reader has read them.
        texts[name] = release_documents.read(path, kind, what)[0] if kind else release_documents.read_text(path, what)
    from kestrum.sources import entries_of

    entries = entries_of(texts[release_documents.LISTING_FILE])
    files_folder = None if files is None else os.fspath(files)
    if files_folder is not None and not Path(files_folder).is_dir():
        raise Error(f"{files_folder} is not a folder (the released files)")
    if ranges and files_folder is None:
        raise Error("ranges publish the files' outboards: give the released files' folder (files=)")
    target = Path(os.fspath(receipts)) if receipts is not None else receipts_beside(str(folder))
    with tempfile.TemporaryDirectory(prefix="kestrum-outboards-") as scratch:
        with reporting(progress):
            adaptor, uploads = plan(folder.resolve().name, {n: t.encode() for n, t in texts.items()}, entries, url,
                                    files_folder, scratch if ranges else None, os.fspath(folder))
        # The receipts are known before anything is sent (keys, roots, lengths and types
        # are the release's): an existing receipts file must hold exactly them.
        expected = "".join(adaptor.receipt_json(u.key, u.root, u.size, u.content_type) + "\n"
                           for u in uploads)
        if target.exists():
            if release_documents.read_text(target, "receipts") != expected:
                raise Error(f"{target} holds the receipts of another publish; give another receipts file (--receipts FILE)")
        else:
            outputs.check_new(target)
        counter = Counter()
        with reporting(progress, sum(u.size for u in uploads), len(uploads), counter):
            made, present = upload(adaptor, uploads, on_done=counter.done)
    written = "".join(r + "\n" for r in made)
    if written != expected:  # every receipt was made from what was read back
        raise StorageError("the bucket's objects do not match the release's receipts")
    if not target.exists():
        outputs.write_new(target, written)
    file_count = sum(1 for u in uploads if u.folder is not None and u.folder == files_folder)
    document_count = sum(1 for u in uploads if u.in_order)
    manifest_count = sum(1 for u in uploads if u.content_type == SIDECAR_CONTENT_TYPE)
    return Publication(url=url, objects=len(uploads), files=file_count,
                       ranges=len(uploads) - file_count - document_count - manifest_count, manifests=manifest_count,
                       documents=document_count,
                       written=len(uploads) - present, present=present, receipts=os.fspath(target))
