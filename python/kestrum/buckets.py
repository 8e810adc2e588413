"""Publishing a release to a bucket (`publish`): its files, when asked, and its documents
(bundle, listing, statement, key hand-overs, the files' C2PA manifests, the layout),
never replacing other bytes.

Layouts (`layouts`): in the objects layout, which a new prefix gets, every version of a
line lives under one prefix and each file is stored once, by its content root, at
PREFIX/objects/ROOT, so a version sends only the files no earlier version stored; in the
paths layout each file is at PREFIX/PATH (the prefix is the delivered folder), and in a
bucket that keeps versions a path whose bytes changed gets a new version, whose id the
release's layout and receipts record. The documents go under PREFIX/RELEASE-NAME/ in
both, the bundle last: a bucket holding it holds the whole release.

Every object is written with If-None-Match: * (an object written meanwhile by someone
else is never replaced) and a checksum the store verifies, and carries its BLAKE3 root
in its metadata (x-amz-meta-kestrum-blake3); one already there is taken for the
release's when its length and recorded root are the release's (or, with `read_back`, or
when it records none, when its bytes read back hash to them), and is never overwritten
otherwise. A file is hashed while it is sent, and an upload of other bytes than the
listed ones is never completed. Receipts (the adaptor's: key, URI, BLAKE3, length,
content type, and version id where the bucket keeps them) are written beside the release
once everything is in the bucket; publishing again finishes an interrupted publish and
changes nothing that is there. Every request goes through kestrum's retry policy.
"""

from __future__ import annotations

import json
import os
import threading
from collections import namedtuple
from collections.abc import Callable
from pathlib import Path

from kestrum import _core, documents as release_documents, layouts, objects, outputs
from kestrum.errors import DocumentError, Error, StorageError, warn_with
from kestrum.locations import BeneathError, open_beneath
from kestrum.messages import one_line
from kestrum.progress import Counter, reporting
from kestrum.retries import RETRIED, attempt, status_of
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
DOCUMENTS = (layouts.LAYOUT_FILE, LISTING, STATEMENT, HANDOVERS, BUNDLE)
CONTENT_TYPES = {".json": "application/json", ".jsonl": "application/jsonl"}
FILE_CONTENT_TYPE = "application/octet-stream"
SIDECAR_CONTENT_TYPE = "application/c2pa"
RANGES = "ranges"
DESCRIPTOR_SUFFIX = ".descriptor.json"
OUTBOARD_SUFFIX = ".obao"
ROOT_METADATA = "kestrum-blake3"
# Objects up to this size are sent in one request; larger ones in parts of this size.
PART_SIZE = 8 << 20


class PublishError(StorageError):
    """A publish cannot go on; the message names the object or file and why."""


# One object to publish: its `key` and `uri`, its `content_type`, what it must hold
# (`root`, BLAKE3 hex, and `size`), and where its bytes come from: `data` (bytes) or the
# file `relative` beneath the folder `folder`. Uploads marked `in_order` (the release's
# documents) go one by one after all the others, in their order; `kind` says what it is
# ("file", "range", "manifest", "document").
Upload = namedtuple("Upload", "key uri content_type root size data folder relative in_order kind",
                    defaults=(None, None, None, False, "file"))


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
    """Where a published release keeps a file's descriptor (and, in the paths layout, its
    outboard)."""
    return f"{release_url.rstrip('/')}/{RANGES}/{path}{suffix}"


def plan(release_name: str, documents: dict[str, bytes], entries: list[dict[str, Any]], url: str,
         layout: layouts.Layout, files_folder: str | None = None, ranges_folder: str | None = None,
         release_folder: str | None = None) -> tuple[Any, list[Upload]]:
    """The uploads of a release in `layout`: with `files_folder` the listed `entries` from
    that folder, first (in the objects layout, each content once); with `ranges_folder`
    (a temporary folder) each file's descriptor and outboard, computed there now; the
    sidecar C2PA manifests the entries name, from `release_folder`; then `documents`
    (name -> bytes, of DOCUMENTS, but the layout, which the publish writes last but one)
    under PREFIX/`release_name`/."""
    bucket, prefix = split_bucket_url(url)
    adaptor = _core.S3StorageAdaptor(bucket, prefix or None)
    uploads: list[Upload] = []
    planned: set[str] = set()

    def add(u: Upload) -> None:
        if u.key not in planned:  # the objects layout stores one content once
            planned.add(u.key)
            uploads.append(u)

    if files_folder is not None:
        for entry in entries:
            key = adaptor.build_key(layout.object_of(entry))
            add(Upload(key, adaptor.build_uri(key), FILE_CONTENT_TYPE, entry["content_hash"], entry["byte_length"],
                       None, files_folder, entry["source_uri"]))
        if ranges_folder is not None:
            for entry in entries:
                for u in _range_uploads(adaptor, release_name, layout, entry, files_folder, ranges_folder):
                    add(u)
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
        add(Upload(key, adaptor.build_uri(key), SIDECAR_CONTENT_TYPE, entry["c2pa_manifest_hash"], size, None,
                   release_folder, ref, kind="manifest"))
    for name in DOCUMENTS:
        if name not in documents:
            continue
        add(document_upload(adaptor, release_name, name, documents[name]))
    return adaptor, uploads


def document_upload(adaptor: Any, release_name: str, name: str, data: bytes) -> Upload:
    key = adaptor.build_key(f"{release_name}/{name}")
    return Upload(key, adaptor.build_uri(key), CONTENT_TYPES[os.path.splitext(name)[1]], _core.blake3_hash(data).hex(),
                  len(data), data, in_order=True, kind="document")


def _range_uploads(adaptor: Any, release_name: str, layout: layouts.Layout, entry: dict[str, Any], files_folder: str,
                   ranges_folder: str) -> list[Upload]:
    """A file's content descriptor (its artifact id the file's name, as `kestrum deliver`
    makes it) and its Bao outboard, computed from the file, which must be the listed one."""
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
    out = [Upload(key, adaptor.build_uri(key), "application/json", _core.blake3_hash(data).hex(), len(data), data,
                  kind="range")]
    key = adaptor.build_key(layout.outboard_of(release_name, entry))
    out.append(Upload(key, adaptor.build_uri(key), FILE_CONTENT_TYPE, outboard_root, os.path.getsize(outboard), None,
                      ranges_folder, os.path.basename(outboard), kind="range"))
    return out


# What publishing one object did: its receipt, whether the bucket held it already, and
# the version id the store gave it (where it keeps versions).
Stored = namedtuple("Stored", "receipt present version_id")


class Uploader:
    """Publishes uploads into one bucket: what is there already is known from one listing
    of the prefixes they go under, so an object already held costs a HEAD, not a PUT."""

    def __init__(self, adaptor: Any, url: str, uploads: list[Upload], *, versioned: bool = False,
                 read_back: bool = False):
        self.adaptor = adaptor
        self.fs, _ = objects.filesystem(url)
        self.versioned = versioned
        self.read_back = read_back
        self.held: dict[str, dict[str, Any]] = {}
        bases = sorted({_listing_base(u.uri) for u in uploads})
        for base in [b for b in bases if not any(b.startswith(other + "/") for other in bases)]:
            try:
                self.held.update(objects.find(self.fs, base))
            except FileNotFoundError:
                pass

    def one(self, u: Upload) -> Stored:
        _, path = objects.filesystem(u.uri)
        listed = self.held.get(path)
        if listed is None:
            try:
                version = _write_new(self.fs, path, u)
                return Stored(self._receipt(u, version), False, version)
            except FileExistsError:
                pass  # written meanwhile, or by an attempt of ours the store took: what it holds is checked
        head = _head(self.fs, path)
        if head is None:
            raise PublishError(f"{_named(u)} was written but the bucket does not hold it")
        if self._holds(u, path, head):
            return Stored(self._receipt(u, head.get("VersionId")), listed is not None, head.get("VersionId"))
        if self.versioned and u.kind == "file":
            # A bucket that keeps versions: the path gets a new version, and the release
            # records its id; every earlier release keeps reading its own.
            version = _write_new(self.fs, path, u, replace=True)
            return Stored(self._receipt(u, version), False, version)
        size = head.get("ContentLength")
        raise PublishError(f"{_named(u)} already holds other bytes ({size} bytes, BLAKE3 "
                           f"{_recorded_root(head) or 'not recorded'}) than the release's ({u.size} bytes, BLAKE3 "
                           f"{u.root}); it is not overwritten. A prefix in the paths layout holds one version of "
                           f"each path: publish this version to the prefix of a line in the objects layout "
                           f"(publish --layout objects), to a prefix of its own, or to a bucket that keeps versions")

    def _holds(self, u: Upload, path: str, head: dict[str, Any]) -> bool:
        if head.get("ContentLength") != u.size:
            return False
        recorded = _recorded_root(head)
        if recorded is not None and recorded != u.root:
            return False  # written with other bytes
        if recorded is not None and not self.read_back:
            return True
        # Recorded by no one (an object of an earlier publish), or asked for: read it back
        # (an object sent whole is checked against its MD5 on the way).
        entry = objects.object_entry(f"s3://{path}", path, num_threads=1, alone=False,
                                     version_id=head.get("VersionId"))
        return (entry["content_hash"], entry["byte_length"]) == (u.root, u.size)

    def _receipt(self, u: Upload, version: str | None) -> str:
        return str(self.adaptor.receipt_json(u.key, u.root, u.size, u.content_type,
                                             version if self.versioned else None))


def _listing_base(uri: str) -> str:
    """The folder an upload's key lies in (its key without the last name)."""
    _, path = uri.split("://", 1)
    return path.rsplit("/", 1)[0] if "/" in path else path


def upload(uploader: Uploader, uploads: list[Upload], *, in_flight: int = objects.IN_FLIGHT,
           on_done: Callable[[int, int], None] | None = None) -> list[Stored]:
    """Publishes `uploads`: files, descriptors, outboards and manifests side by side, then
    the documents one by one in order. Returns what each did, in the order of `uploads`."""
    stored: list[Stored | None] = [None] * len(uploads)
    done = [0, 0]
    lock = threading.Lock()
    stop = threading.Event()
    failures: list[tuple[int, BaseException]] = []

    def one(i: int) -> None:
        if stop.is_set():
            return
        try:
            stored[i] = uploader.one(uploads[i])
        except (PublishError, objects.ObjectError) as error:
            with lock:
                failures.append((i, error))
            stop.set()
            return
        with lock:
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
    return [s for s in stored if s is not None]


def _bucket_key(path: str) -> tuple[str, str]:
    bucket, _, key = path.partition("/")
    return bucket, key


def _head(fs: Any, path: str) -> dict[str, Any] | None:
    """What the store says of the object (HEAD), or None when there is none."""
    bucket, key = _bucket_key(path)
    try:
        return attempt(lambda: fs.call_s3("head_object", Bucket=bucket, Key=key))  # type: ignore[no-any-return]
    except FileNotFoundError:
        return None
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions
        raise objects.ObjectError(f"s3://{path}: {one_line(str(error)) or type(error).__name__}") from None


def _recorded_root(head: dict[str, Any]) -> str | None:
    metadata = {k.lower(): v for k, v in (head.get("Metadata") or {}).items()}
    root = metadata.get(ROOT_METADATA)
    return str(root) if root else None


def _write_new(fs: Any, path: str, u: Upload, replace: bool = False) -> str | None:
    """Writes the object only where none is (If-None-Match: *; FileExistsError when one
    is), or, with `replace` (a bucket that keeps versions), as a new version; returns the
    version id the store gave it. A file's bytes are hashed as they are sent; bytes that
    are not the listed ones are never completed into an object."""
    if u.data is not None:
        return _put(fs, path, u.data, u, replace)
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
            return _put(fs, path, data, u, replace)
        return _put_parts(fs, path, source, u, shown, replace)


def _conditions(u: Upload, replace: bool) -> dict[str, Any]:
    condition = {} if replace else {"IfNoneMatch": "*"}
    return {"ContentType": u.content_type, "Metadata": {ROOT_METADATA: u.root}, **condition}


def _put(fs: Any, path: str, data: bytes, u: Upload, replace: bool) -> str | None:
    bucket, key = _bucket_key(path)
    try:
        said = attempt(lambda: fs.call_s3("put_object", Bucket=bucket, Key=key, Body=data, **_conditions(u, replace)))
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions
        if _precondition_failed(error):
            raise FileExistsError(path) from None
        raise _failed(u, error) from None
    return _version_of(said)


def _put_parts(fs: Any, path: str, source: Any, u: Upload, shown: str, replace: bool) -> str | None:
    """A large file in parts, each sent (and asked again) on its own; the upload is
    completed only once every part was sent and the bytes hash to the listed root, and
    only where no object is."""
    bucket, key = _bucket_key(path)
    conditions = _conditions(u, replace)
    started = {k: v for k, v in conditions.items() if k != "IfNoneMatch"}
    try:
        upload_id = attempt(lambda: fs.call_s3("create_multipart_upload", Bucket=bucket, Key=key,
                                               **started))["UploadId"]
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions
        raise _failed(u, error) from None
    completed = False
    try:
        hasher = _core.Blake3Hasher(None)
        parts, sent, number = [], 0, 1
        while piece := source.read(PART_SIZE):
            hasher.update(piece)
            said = attempt(lambda: fs.call_s3("upload_part", Bucket=bucket, Key=key, UploadId=upload_id,
                                              PartNumber=number, Body=piece))
            parts.append({"ETag": said["ETag"], "PartNumber": number})
            sent += len(piece)
            number += 1
        _check_root(hasher.hexdigest(), sent, u, shown)
        condition = {"IfNoneMatch": "*"} if "IfNoneMatch" in conditions else {}
        said = attempt(lambda: fs.call_s3("complete_multipart_upload", Bucket=bucket, Key=key, UploadId=upload_id,
                                          MultipartUpload={"Parts": parts}, **condition))
        completed = True
        return _version_of(said)
    except PublishError:
        raise
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions
        if _precondition_failed(error) or _no_such_upload(error):
            # Someone completed an object there, or an attempt of ours did and its answer
            # was lost: what the bucket holds is checked by the caller.
            raise FileExistsError(path) from None
        raise _failed(u, error) from None
    finally:
        if not completed:
            try:
                fs.call_s3("abort_multipart_upload", Bucket=bucket, Key=key, UploadId=upload_id)
            except Exception:  # noqa: BLE001 - given up whatever the store says
                pass


def _version_of(said: dict[str, Any]) -> str | None:
    version = said.get("VersionId")
    return str(version) if version else None


def _failed(u: Upload, error: BaseException) -> objects.ObjectError:
    """A store's failure to write `u`, naming the object (and the file, where the object
    is named by its content)."""
    return objects.ObjectError(f"{_named(u)}: {' '.join(str(error).split()) or type(error).__name__}")


def _named(u: Upload) -> str:
    if u.kind == "file" and u.relative and not u.uri.endswith("/" + u.relative):
        return f"{u.uri} ({u.relative})"
    return str(u.uri)


def _check_root(root: str, size: int, u: Upload, shown: str) -> None:
    if (root, size) != (u.root, u.size):
        raise PublishError(f"{shown} is not the file the release lists (BLAKE3 {root}, {size} bytes; listed "
                           f"{u.root}, {u.size} bytes): changed since the release?")


def _precondition_failed(error: BaseException) -> bool:
    text = str(error)
    return isinstance(error, FileExistsError) or "PreconditionFailed" in text or "412" in text or \
        "ConditionalRequestConflict" in text or status_of(error)[0] in (409, 412)


def _no_such_upload(error: BaseException) -> bool:
    return "NoSuchUpload" in str(error) or status_of(error)[1] == "NoSuchUpload"


class Publication(Value):
    """A release published: to `url`, in `layout` (OBJECTS or PATHS, and why:
    `layout_reason`), how many `objects` (`files`, `ranges`: descriptors and outboards,
    `manifests`: sidecar C2PA manifests, `documents`), how many were `written` (and their
    bytes, `bytes_written`) and how many were `present` already with the same bytes, and
    the `receipts` file."""

    __slots__ = ("url", "layout", "layout_reason", "objects", "files", "ranges", "manifests", "documents", "written",
                 "bytes_written", "present", "receipts")
    url: str
    layout: str
    layout_reason: str
    objects: int
    files: int
    ranges: int
    manifests: int
    documents: int
    written: int
    bytes_written: int
    present: int
    receipts: str


def receipts_beside(release: str) -> Path:
    """Where a release's receipts go by default: RELEASE.receipts.jsonl beside it."""
    folder = Path(release).resolve()
    return folder.parent / f"{folder.name}.receipts.jsonl"


def publish(release: Release | str | os.PathLike[str], url: str, *, files: str | os.PathLike[str] | None = None,
            ranges: bool = False, receipts: str | os.PathLike[str] | None = None, layout: str | None = None,
            read_back: bool = False, progress: ProgressCallback | None = None,
            warn: Callable[[str], None] | None = None) -> Publication:
    """Publishes the release folder `release` (a path or a Release) to `url`
    (s3://BUCKET/PREFIX): with `files` (the released folder), every listed file, each
    checked to be the file the release lists, and its documents under PREFIX/RELEASE-NAME/.
    `layout` ("objects" or "paths"; default: the prefix's own, or objects for a new
    prefix) says where files go (see `kestrum.layouts`); with `ranges`, each file's
    content descriptor and Bao outboard go too, so that ranges can be delivered from the
    bucket. Nothing is overwritten; an object already holding the same bytes is left as it
    is, so publishing again finishes an interrupted publish (`read_back` hashes every such
    object again, and every object written, from the bucket). The receipts (default:
    RELEASE.receipts.jsonl beside the release) are written once everything is in the
    bucket. Requests that failed in passing and were asked again are told to `warn`."""
    import tempfile

    split_bucket_url(url)  # an s3:// URL naming its bucket, before anything is asked of anyone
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
    tell = warn_with(warn)
    try:
        kind, reason = layouts.chosen(url, layout)
        keeps_versions = kind == layouts.PATHS and layouts.versioned(url)
    except objects.ObjectError as error:
        raise PublishError(one_line(str(error))) from None
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions
        raise PublishError(f"cannot reach {url}: {one_line(str(error))}") from None
    release_name = folder.resolve().name
    with tempfile.TemporaryDirectory(prefix="kestrum-outboards-") as scratch:
        with reporting(progress):
            adaptor, uploads = plan(release_name, {n: t.encode() for n, t in texts.items()}, entries, url,
                                    layouts.Layout(kind=kind, version_ids={}), files_folder,
                                    scratch if ranges else None, os.fspath(folder))
        # The receipts are known before anything is sent (keys, roots, lengths and types
        # are the release's), but for the version ids of a bucket that keeps versions (and
        # so the layout, which names them): an existing receipts file must hold them.
        files_first = [u for u in uploads if not u.in_order]
        layout_document = document_upload(adaptor, release_name, layouts.LAYOUT_FILE,
                                          layouts.Layout(kind=kind, version_ids={}).text().encode())
        expected: list[str | None] = [adaptor.receipt_json(u.key, u.root, u.size, u.content_type)
                                      for u in [*files_first, layout_document, *(u for u in uploads if u.in_order)]]
        if keeps_versions:
            expected[len(files_first)] = None  # the layout's bytes hold the version ids
        if target.exists():
            held = release_documents.read_text(target, "receipts").splitlines()
            if len(held) != len(expected) or any(e is not None and not _same_object(h, e)
                                                 for h, e in zip(held, expected)):
                raise Error(f"{target} holds the receipts of another publish; give another receipts file "
                            "(--receipts FILE)")
        else:
            outputs.check_new(target)
        counter = Counter()
        try:
            uploader = Uploader(adaptor, url, uploads, versioned=keeps_versions, read_back=read_back)
        except Exception as error:  # noqa: BLE001 - every store has its own exceptions
            raise PublishError(f"cannot list {url}: {one_line(str(error))}") from None
        with reporting(progress, sum(u.size for u in uploads), len(uploads) + 1, counter):
            stored = upload(uploader, files_first, on_done=counter.done)
            # The layout names the version of every file where the bucket keeps versions;
            # it goes before the other documents, the bundle last.
            if keeps_versions:
                versions = {u.relative: s.version_id for u, s in zip(files_first, stored)
                            if u.kind == "file" and s.version_id}
                layout_document = document_upload(adaptor, release_name, layouts.LAYOUT_FILE,
                                                  layouts.Layout(kind=kind, version_ids=versions).text().encode())
            documents_out = [layout_document] + [u for u in uploads if u.in_order]
            stored += upload(uploader, documents_out)
    RETRIED.report(tell)
    published = files_first + documents_out
    made = [s.receipt for s in stored]
    written = "".join(r + "\n" for r in made)
    if target.exists():
        if release_documents.read_text(target, "receipts") != written:
            raise StorageError(f"the bucket's objects are not the ones {target} records")
    else:
        outputs.write_new(target, written)
    count = {k: sum(1 for u in published if u.kind == k) for k in ("file", "range", "manifest", "document")}
    present = sum(1 for s in stored if s.present)
    return Publication(url=url, layout=kind, layout_reason=reason, objects=len(published), files=count["file"],
                       ranges=count["range"], manifests=count["manifest"], documents=count["document"],
                       written=len(published) - present,
                       bytes_written=sum(u.size for u, s in zip(published, stored) if not s.present),
                       present=present, receipts=os.fspath(target))


def _same_object(held: str, expected: str) -> bool:
    """Whether the receipt `held` is the `expected` one, but for the version id the bucket
    gave the object (known only once it is written); the whole file is compared byte for
    byte once the publish is done."""
    try:
        found = json.loads(held)
    except ValueError:
        return False
    if not isinstance(found, dict):
        return False
    found.pop("version_id", None)
    return bool(found == json.loads(expected))


__all__ = ["PublishError", "Publication", "Upload", "plan", "publish", "receipts_beside", "split_bucket_url",
           "upload"]
