"""A verified download (`fetch`): a release published in a bucket, into a local folder.

The release is checked first (its checkpoint against the log root or the key the
customer trusts, through its listing's delivery proof), and nothing is downloaded from a
release that does not verify. Then its files (or those `only` selects) are downloaded
several at a time, each from the object its layout names, hashed as it arrives and
written under a hidden name beside its destination; only a file whose bytes hash to its
listed root is flushed and given its name (never over anything), so no unverified byte
is ever under a file's final name. A file already there with its listed root is not
downloaded again, which is how an interrupted fetch, run again, finishes; a file there
with other bytes is never replaced.
"""

from __future__ import annotations

import json
import os
import threading
from pathlib import Path

from kestrum import _core, documents, layouts, objects, outputs
from kestrum.errors import Error, StorageError, warn_with
from kestrum.hashing import default_threads
from kestrum.keys import trusted_key
from kestrum.messages import one_line
from kestrum.progress import Counter, reporting
from kestrum.retries import ATTEMPTS, RETRIED, Passing, attempt
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from kestrum.keys import Key
    from kestrum.progress import ProgressCallback

    PathLike = str | os.PathLike[str]

# Objects fetched at once, and the piece each request asks for.
IN_FLIGHT = objects.IN_FLIGHT
PIECE_SIZE = objects.PARALLEL_PIECE_SIZE


class Fetched(Value):
    """A fetch: the release `subject` ("DATASET VERSION"), whether it `verified` (when it
    did not, nothing was downloaded: `reasons` say why), what the verdict rests on
    (`trust`, one sentence), the `folder` written to, how many of the selected files
    were `downloaded` (and their `bytes`) and how many were `present` already with their
    listed roots."""

    __slots__ = ("subject", "verified", "reasons", "trust", "folder", "files", "downloaded", "bytes", "present")
    subject: str
    verified: bool
    reasons: tuple[str, ...]
    trust: str
    folder: str
    files: int
    downloaded: int
    bytes: int
    present: int


def fetch(release: str, folder: PathLike, *, only: list[str] | tuple[str, ...] = (), root: str | None = None,
          trust: Key | PathLike | None = None, threads: int | None = None, progress: ProgressCallback | None = None,
          warn: Callable[[str], None] | None = None) -> Fetched:
    """Downloads the release published at `release` (s3://BUCKET/PREFIX/NAME.release) into
    the local `folder` (made when missing), once the release verified against a log
    `root` or the publisher's key (`trust`; the release's hand-overs are followed from
    it): every file, or those the `only` patterns select, each hashed as it arrives and
    named only once its bytes are the listed ones. Files already there with their listed
    roots are kept; one there with other bytes stops the fetch (nothing is replaced).
    Requests that failed in passing and were asked again are told to `warn`."""
    tell = warn_with(warn)
    release_url = release.rstrip("/")
    bundle_text = documents.read_text(documents.member(release_url, documents.BUNDLE_FILE), "bundle")
    listing_text = documents.read_text(documents.member(release_url, documents.LISTING_FILE), "file listing")
    handovers_url = documents.member(release_url, documents.HANDOVERS_FILE)
    handovers = documents.read(handovers_url, "key_handovers", "key hand-overs")[2] \
        if documents.exists(handovers_url) else []
    layout = layouts.of_release(release_url)
    options = {"trusted_root": root, "trusted_key": trusted_key(trust), "handovers": handovers, "only": list(only)}
    try:
        checked = json.loads(_core.check_release_json(bundle_text, listing_text, json.dumps(options)))
        entries: list[dict[str, Any]] = json.loads(_core.entries_to_check_json(listing_text, list(only)))
    except (ValueError, TypeError, RuntimeError) as error:
        raise Error(one_line(str(error))) from None
    target = Path(os.fspath(folder))
    made = Fetched(subject=checked["subject"], verified=False, reasons=tuple(checked["reasons"]),
                   trust=checked["trust"].get("text") or "", folder=os.fspath(target), files=len(entries),
                   downloaded=0, bytes=0, present=0)
    if not checked["verified"]:
        RETRIED.report(tell)
        return made  # a release that did not verify says nothing of any file: nothing is downloaded
    if target.exists() and not target.is_dir():
        raise Error(f"{target} is not a folder")
    target.mkdir(parents=True, exist_ok=True)
    present = _present(target, entries, default_threads(threads))
    missing = [e for e in entries if e["source_uri"] not in present]
    prefix = layouts.prefix_of(release_url)
    counter = Counter()
    stop = threading.Event()
    done = [0, 0]
    lock = threading.Lock()

    def one(i: int) -> None:
        if stop.is_set():
            return
        entry = missing[i]
        _download(f"{prefix}/{layout.object_of(entry)}", layout.version_of(entry["source_uri"]), entry, target, stop)
        with lock:
            done[0] += entry["byte_length"]
            done[1] += 1
            counter.done(done[0], done[1])

    try:
        with reporting(progress, sum(e["byte_length"] for e in missing), len(missing), counter):
            objects.side_by_side(one, range(len(missing)), IN_FLIGHT, stop, "kestrum fetch")
    finally:
        RETRIED.report(tell)
    return Fetched(subject=made.subject, verified=True, reasons=(), trust=made.trust, folder=made.folder,
                   files=len(entries), downloaded=len(missing), bytes=done[0], present=len(present))


def _present(target: Path, entries: list[dict[str, Any]], threads: int) -> set[str]:
    """The selected files already in `target` with their listed roots (hashed here); a
    file there with other bytes, or a link or folder where a file goes, stops the fetch."""
    there = []
    for entry in entries:
        path = target / entry["source_uri"]
        if os.path.lexists(path):
            there.append(entry)
    if not there:
        return set()
    try:
        checks = json.loads(_core.check_files_beneath_json(os.fspath(target), json.dumps(there), threads))
    except (OSError, ValueError, RuntimeError) as error:
        raise Error(one_line(str(error))) from None
    if checks["problems"]:
        problem = checks["problems"][0]
        raise Error(f"{target / problem['path']} is already there and is not the release's ({problem['state']}: "
                    f"{one_line(problem['detail'])}); kestrum fetch never replaces a file: move it away")
    return {e["source_uri"] for e in there}


def _download(url: str, version: str | None, entry: dict[str, Any], target: Path, stop: threading.Event) -> None:
    """One file: its object read in ranged pieces (each asked again when it fails in
    passing), hashed and written under a hidden name beside its destination, named only
    when its bytes are the listed ones. Bytes that are not (a body changed on the way)
    are read again, whole, a bounded number of times."""
    path = entry["source_uri"]
    destination = target / path
    _parent_folders(target, path)
    for left in outputs.leftovers(destination):  # an interrupted fetch's unverified bytes
        try:
            left.unlink()
        except OSError:
            pass
    fs, inner = objects.filesystem(url)
    size, root = entry["byte_length"], entry["content_hash"]
    try:
        with outputs.NewFile(destination) as out:
            assert out.stream is not None
            stream = out.stream

            def read_whole() -> None:
                stream.seek(0)
                stream.truncate()
                hasher = _core.Blake3Hasher(1)
                at = 0
                while at < size:
                    if stop.is_set():
                        raise InterruptedError("stopped")
                    end = min(at + PIECE_SIZE, size)
                    try:
                        piece = objects.read_range(fs, inner, at, end, version_id=version)
                    except Exception as error:  # noqa: BLE001 - asked again already: final here
                        raise objects.as_object_error(error, url) from None
                    hasher.update(piece)
                    stream.write(piece)
                    at = end
                if hasher.hexdigest() != root:
                    raise Passing("bytes that are not the released ones")

            try:
                attempt(read_whole, stop)
            except Passing:
                raise StorageError(f"{url} does not hold the released bytes of {path} (read {ATTEMPTS} times)") \
                    from None
            out.commit()
    except objects.ObjectError as error:
        raise StorageError(f"cannot fetch {path}: {one_line(str(error))}") from None
    except (StorageError, InterruptedError, KeyboardInterrupt):
        raise
    except FileNotFoundError:
        raise StorageError(f"cannot fetch {path}: {url} is not in the bucket") from None
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions
        raise StorageError(f"cannot fetch {path} from {url}: {one_line(str(error)) or type(error).__name__}") from None


def _parent_folders(target: Path, path: str) -> None:
    """The folders on the way to `path` beneath `target`, made where missing; a symbolic
    link or a file on the way stops the fetch (nothing is written outside the folder)."""
    at = target
    for name in path.split("/")[:-1]:
        at = at / name
        try:
            os.mkdir(at)
        except FileExistsError:
            if os.path.islink(at) or not at.is_dir():
                raise Error(f"{at} is not a folder (a link or a file where the release has a folder)") from None


__all__ = ["Fetched", "fetch"]
