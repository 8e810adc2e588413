"""The pieces releases are made of (`kestrum.release` puts them together): one source
entry per file wherever the file lives, the files of a release folder, and the signed
documents of a release, the same bytes whether the entries came from one process or
from a cluster.

`source_entry` is a pure function of one file, so any engine that maps a function over
a list can compute a release's entries: `hash_entries` does it on a Dask cluster when
given a `distributed.Client`; the same call runs under Spark
(`sc.parallelize(files).map(lambda f: source_entry(*f)).collect()`) or Ray
(`ray.get([ray.remote(source_entry).remote(*f) for f in files])`). Whatever computes
them, the entries go to `build_release` on one machine, which sorts nothing and trusts
nothing but the order it is given.
"""

from __future__ import annotations

import json
import os
import re
import stat
import sys
import time
from collections import namedtuple
from collections.abc import Callable, Iterator

from kestrum import _core, objects
from kestrum.clock import rfc3339
from kestrum.errors import ReleaseError
from kestrum.locations import is_url, local_path

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

CHUNK_SIZE = 1 << 20
UNSUPPORTED_NAME = re.compile("[|\x00-\x1f\x7f-\x9f]")
LISTING_NAME = "files.json"
STATEMENT_NAME = "release.intoto.jsonl"
STATE_NAME = "file-state.json"


# --- one file ---------------------------------------------------------------------------


def source_entry(location: str, source_uri: str | None = None, *, describe: bool = False,
                 num_threads: int | None = None, storage_options: dict[str, Any] | None = None, sha256: bool = False) -> Any:
    """The source entry (a dict with source_uri, content_hash, byte_length,
    observed_mtime) of the file at `location`: a local path, admitted as the file
    functions admit files, or a URL that fsspec opens (http(s), s3, gs, ... with their
    plugins), streamed through the hasher in bounded memory. `source_uri` names the file
    in the manifest (default: `location`). With `describe`, returns (entry, content
    descriptor as a dict) from the same single pass; with `sha256`, the entry also holds
    the file's SHA-256 ("sha256", hex), from the same read."""
    name = location if source_uri is None else source_uri
    if not is_url(location):
        return _local_entry(local_path(location), name, describe, num_threads, sha256)
    try:
        return objects.object_entry(location, name, describe=describe, num_threads=num_threads,
                                    storage_options=storage_options, sha256=sha256)
    except objects.ObjectError as error:
        raise (FileNotFoundError(str(error)) if error.missing else ReleaseError(str(error))) from None


def _named(error: Exception, path: str) -> ReleaseError:
    """A failure about the file at `path`, naming it (the core's own file messages do)."""
    text = str(error)
    return ReleaseError(text if path in text else f"{path}: {text}")


def _split_local(path: str) -> tuple[str, str]:
    """The folder and the name of a local file path."""
    folder, name = os.path.split(path)
    return folder or ".", name


def _local_entry(path: str, name: str, describe: bool, num_threads: int | None, sha256: bool = False) -> Any:
    folder, base = _split_local(path)
    if not describe:
        return _hash_beneath(folder, [base], [name], num_threads, sha256)[0]
    try:
        before = os.stat(path, follow_symlinks=False)
        descriptor = json.loads(_core.content_descriptor_json(path, CHUNK_SIZE, num_threads, None, None, None))
        after = os.stat(path, follow_symlinks=False)
    except (OSError, RuntimeError, ValueError) as error:
        raise _named(error, path) from None
    # A file rewritten while it was described would be listed with a size or time its
    # bytes never had.
    if (after.st_size, after.st_mtime_ns) != (before.st_size, before.st_mtime_ns):
        raise ReleaseError(f"{path}: changed while it was released; release again")
    entry = {"source_uri": name, "content_hash": descriptor["content_root_hash"], "byte_length": before.st_size,
             "observed_mtime": rfc3339(before.st_mtime_ns // 1_000_000_000)}
    if sha256:
        entry["sha256"] = _descriptor_sha256(descriptor)
    return entry, descriptor


def _descriptor_sha256(descriptor: dict[str, Any]) -> str:
    """The SHA-256 a content descriptor carries (its hard binding), from the read that
    described the bytes."""
    return str(next(b["hash"] for b in descriptor["c2pa_hard_bindings"] if b["alg"] == "sha256"))


def _hash_beneath(folder: str, relative: list[str], names: list[str], num_threads: int | None,
                  sha256: bool = False) -> list[dict[str, Any]]:
    """The entries of the files `relative` under `folder`, each opened beneath it without
    following a symbolic link and hashed through that descriptor, listed as `names`."""
    try:
        entries: list[dict[str, Any]] = json.loads(_core.hash_files_beneath_json(folder, relative, num_threads,
                                                                                 sha256))
    except (OSError, ValueError, TypeError) as error:
        raise ReleaseError(str(error)) from None
    for entry, name in zip(entries, names):
        entry["source_uri"] = name
    return entries


# --- the files of a release ------------------------------------------------------------


# A file of a release: `source_uri`, its path relative to the release root with "/"
# between parts; `location`, where it is read from (a local path or a URL); `size`; and,
# for a file of a local folder, the `folder`, beneath which it is then opened name by name
# without following a symbolic link, wherever it is hashed; for an object in a bucket, its
# `etag`, `version` id (where the bucket keeps versions) and LastModified (`mtime_ns`).
# (Named tuples, not dataclasses: the command imports this module, and dataclasses cost
# it 8 ms.)
ReleaseFile = namedtuple("ReleaseFile", "source_uri location size folder etag version mtime_ns",
                         defaults=(None, None, None, None))


def _warn(text: str) -> None:
    print(f"kestrum: {text}", file=sys.stderr)


class PreviousRelease:
    """The documents of a release that a new one continues: the text of its `bundle`, its
    `listing`, and when it has them its signed file `state` and the line's key
    `handovers` (a JSON list). A release in a local `folder` is read from it when a text
    is first asked for (a release of ten million files has a listing of gigabytes, which
    a local release continues without reading here); its bundle may then be given
    without its source files, all that continuing it needs."""

    def __init__(self, bundle: str, listing: str | None = None, state: str | None = None,
                 handovers: str | None = None, folder: str | None = None):
        self.bundle = bundle
        self.handovers = handovers
        self.folder = folder
        self._listing = listing
        self._state = state

    def _read(self, name: str, what: str) -> str:
        from kestrum import documents

        assert self.folder is not None
        return documents.read_text(os.path.join(self.folder, name), what)

    @property
    def listing(self) -> str:
        if self._listing is None and self.folder is not None:
            self._listing = self._read(LISTING_NAME, "previous file listing")
        assert self._listing is not None
        return self._listing

    @property
    def has_state(self) -> bool:
        if self.folder is not None and self._state is None:
            return os.path.exists(os.path.join(self.folder, STATE_NAME))
        return self._state is not None

    @property
    def state(self) -> str | None:
        if self._state is None and self.folder is not None and self.has_state:
            self._state = self._read(STATE_NAME, "previous file state")
        return self._state

# What a walk of a release folder found: the `entries`, how many roots it took from the
# previous release (`reused_files`) and how many bytes it hashed, and what it saw of each
# file (`text`: the core's, which the release's file state is signed from).
FolderWalk = namedtuple("FolderWalk", "entries reused_files hashed_bytes text")


def walk_objects(root: str, *, previous: PreviousRelease | None = None, sha256: bool = False,
                 on_done: Callable[[int, int], None] | None = None,
                 storage_options: dict[str, Any] | None = None) -> FolderWalk:
    """Every object under the URL prefix `root` (s3://bucket/prefix), read several at a
    time, each once; with a `previous` release that has a file state, an object whose
    ETag, version id, size and LastModified are what they were then takes its root from
    there unread. The walk's text is what the release's file state is signed from."""
    walked_at_ns = time.time_ns()
    files = release_files(root, storage_options=storage_options)
    states = [{"path": f.source_uri, "size": f.size, "mtime_ns": f.mtime_ns or 0, "ctime_ns": 0, "inode": 0,
               "device": 0, "etag": f.etag, **({"version_id": f.version} if f.version else {})} for f in files]
    stateful = all(f.etag and f.mtime_ns for f in files)
    reused: dict[str, dict[str, Any]] = {}
    state = previous.state if previous and stateful else None
    if previous and state is not None:
        try:
            found = _core.reusable_objects_json(json.dumps(states), previous.bundle, previous.listing, state, sha256)
        except (ValueError, TypeError) as error:
            raise ReleaseError(str(error)) from None
        reused = {e["source_uri"]: e for e in json.loads(found)}
    missing = [f for f in files if f.source_uri not in reused]
    hashed = dict(zip((f.source_uri for f in missing),
                      hash_entries(missing, sha256=sha256, on_done=on_done, storage_options=storage_options)))
    entries = [reused.get(f.source_uri) or hashed[f.source_uri] for f in files]
    if not stateful:  # a store without ETags or times: nothing to reuse by next time
        return FolderWalk(entries, 0, sum(e["byte_length"] for e in entries), None)
    walk = {"objects": states, "entries": entries, "reused_files": len(reused),
            "hashed_bytes": sum(e["byte_length"] for e in hashed.values()), "walked_at_ns": walked_at_ns}
    try:
        text = _core.object_walk_json(json.dumps(walk))
    except (ValueError, TypeError) as error:
        raise ReleaseError(str(error)) from None
    return FolderWalk(entries, len(reused), walk["hashed_bytes"], text)


def walk_folder(root: str, *, num_threads: int | None = None, previous: PreviousRelease | None = None,
                warn: Callable[[str], None] | None = None, sha256: bool = False) -> FolderWalk:
    """Every regular file under the local folder `root`, in byte order of the path: one
    pass in the core that walks the folder through directory descriptors (no symbolic link
    is ever followed, so nothing outside the folder can be swapped in) and hashes each
    file through the descriptor it found, on `num_threads` threads. With a previous
    release that has a file state, a file whose metadata are what they were then takes
    its root from it unhashed, once the previous release verified. Symbolic links and
    special files are skipped (reported through `warn`). With `sha256`, each entry also
    holds the file's SHA-256 ("sha256"), from the same read (or the previous release's
    file state)."""
    warn = warn or _warn
    reuse: tuple[str | None, str | None, str | None] = \
        (previous.bundle, previous.listing, previous.state) if previous and previous.has_state else (None, None, None)
    try:
        text = _core.release_folder_files_json(local_path(root), num_threads, *reuse, sha256)
    except (OSError, ValueError, TypeError) as error:
        raise ReleaseError(str(error)) from None
    found = json.loads(text)
    for skipped in found["skipped"]:
        warn(f"skipping {skipped['kind']} {skipped['path']}")
    return FolderWalk(found["source_files"], found["reused_files"], found["hashed_bytes"], text)


def folder_entries(root: str, *, num_threads: int | None = None,
                   warn: Callable[[str], None] | None = None) -> list[dict[str, Any]]:
    """The source entries of every regular file under the local folder `root` (as
    `walk_folder` finds them), in byte order of the path."""
    entries: list[dict[str, Any]] = walk_folder(root, num_threads=num_threads, warn=warn).entries
    return entries


def release_files(root: str, warn: Callable[[str], None] | None = None,
                  storage_options: dict[str, Any] | None = None) -> list[ReleaseFile]:
    """Every file under `root` (a local folder, or a URL prefix that fsspec can list), in
    byte order of the relative path, for hashing elsewhere (`hash_entries`). Locally,
    symbolic links and special files are skipped (reported through `warn`): a release
    holds the bytes that are there. A name holding "|" or a control character, which a
    source manifest cannot carry, stops the release."""
    warn = warn or _warn
    found: list[ReleaseFile] = []

    def admit(relative: str, location: str, size: int, folder: str | None = None,
              info: dict[str, Any] | None = None) -> None:
        if UNSUPPORTED_NAME.search(relative):
            raise ReleaseError(f"file name {relative!r} contains '|' or a control character, which a "
                               f"source manifest cannot hold")
        try:
            relative.encode("utf-8")
        except UnicodeEncodeError:
            raise ReleaseError(f"file name {relative!r} is not valid UTF-8, which a source manifest cannot "
                               f"hold") from None
        if info is None:
            found.append(ReleaseFile(relative, location, size, folder))
            return
        modified = objects.modified_ns(info)
        found.append(ReleaseFile(relative, location, size, None, info.get("ETag") or info.get("etag"),
                                 info.get("VersionId") or info.get("version_id"), modified))

    if is_url(root):
        try:
            fs, base = objects.filesystem(root, storage_options)
            base = base.rstrip("/")
            listed = objects.find(fs, base)
        except objects.ObjectError as error:
            raise ReleaseError(str(error)) from None
        except Exception as error:  # noqa: BLE001 - every store has its own exceptions
            raise ReleaseError(f"cannot list {root}: {' '.join(str(error).split()) or type(error).__name__}") from None
        protocol = root.split("://", 1)[0]
        for path, info in sorted(listed.items()):
            if info.get("type") != "file":
                continue
            relative = path[len(base):].lstrip("/")
            admit(relative, f"{protocol}://{path}" if "://" not in path else path, int(info.get("size") or 0),
                  info=info)
    else:
        # Absolute: the files may be hashed elsewhere (a cluster's workers run in folders
        # of their own).
        folder = os.path.abspath(local_path(root))
        if not os.path.isdir(folder):
            raise ReleaseError(f"{folder} is not a folder")
        # Iterative: a tree thousands of levels deep is legal.
        pending = [(folder, "")]
        while pending:
            directory, prefix = pending.pop()
            try:
                entries = list(os.scandir(directory))
            except OSError as error:
                raise ReleaseError(f"cannot list {directory}: {error.strerror}") from None
            for entry in entries:
                relative = prefix + entry.name
                info = entry.stat(follow_symlinks=False)
                if stat.S_ISDIR(info.st_mode):
                    pending.append((entry.path, relative + "/"))
                elif stat.S_ISREG(info.st_mode):
                    admit(relative, entry.path, info.st_size, folder)
                else:
                    kind = "symbolic link" if stat.S_ISLNK(info.st_mode) else "special file"
                    warn(f"skipping {kind} {entry.path}")
    found.sort(key=lambda f: f.source_uri.encode("utf-8", "surrogateescape"))
    return found


# --- hashing them, here or on a cluster ---------------------------------------------------


def hash_entries(files: list[ReleaseFile], *, client: Any = None, num_threads: int | None = None,
                 on_done: Callable[[int, int], None] | None = None, storage_options: dict[str, Any] | None = None,
                 sha256: bool = False) -> list[dict[str, Any]]:
    """The source entries of `files`, in their order. Without a client, local files are
    hashed here, a folder's files in one batch on `num_threads` threads (each opened
    beneath its folder without following a symbolic link); with a
    `distributed.Client`, batches of files are mapped over its workers, each hashed there
    as here (a worker lost on the way is the scheduler's to replace: its batches are
    hashed again elsewhere, and every file is in the result exactly once, in order).
    Objects at URLs are read several at a time (`objects.IN_FLIGHT`), each once.
    `on_done(bytes, files)` is told as batches (on a cluster) or objects complete. With `sha256`, each
    entry also holds the file's SHA-256, from the same read."""
    if client is not None:
        return _hash_on_cluster(files, client, num_threads, on_done, storage_options, sha256)
    entries: list[dict[str, Any]] = []
    at = 0
    while at < len(files):
        f = files[at]
        if is_url(f.location):
            # A run of objects: read several at a time.
            run_end = at
            while run_end < len(files) and is_url(files[run_end].location):
                run_end += 1
            try:
                entries.extend(objects.object_entries([(r.location, r.source_uri) for r in files[at:run_end]],
                                                      storage_options=storage_options, sha256=sha256,
                                                      on_done=on_done))
            except objects.ObjectError as error:
                raise ReleaseError(str(error)) from None
            at = run_end
            continue
        # A run of local files of one folder: one batch.
        run_end = at
        while run_end < len(files) and not is_url(files[run_end].location) and \
                _folder_of(files[run_end]) == _folder_of(f):
            run_end += 1
        run = files[at:run_end]
        folder = _folder_of(f)
        entries.extend(_hash_beneath(folder, [_relative_of(r) for r in run], [r.source_uri for r in run],
                                     num_threads, sha256))
        at = run_end
    return entries


def _folder_of(f: ReleaseFile) -> str:
    return f.folder if f.folder is not None else _split_local(local_path(f.location))[0]


def _relative_of(f: ReleaseFile) -> str:
    return f.source_uri if f.folder is not None else _split_local(local_path(f.location))[1]


# A cluster task hashes a batch of files: up to this many, or this many bytes (a file
# larger than that is a batch alone). Per-task overhead of a scheduler is about a
# millisecond, against microseconds for a small file.
BATCH_FILES = 512
BATCH_BYTES = 256 << 20


def batches(files: list[ReleaseFile]) -> list[list[ReleaseFile]]:
    out: list[list[ReleaseFile]] = []
    size = 0
    for f in files:
        if not out or len(out[-1]) >= BATCH_FILES or size + f.size > BATCH_BYTES:
            out.append([])
            size = 0
        out[-1].append(f)
        size += f.size
    return out


def _hash_on_cluster(files: list[ReleaseFile], client: Any, num_threads: int | None,
                     on_done: Callable[[int, int], None] | None, storage_options: dict[str, Any] | None,
                     sha256: bool = False) -> list[dict[str, Any]]:
    return [e for batch in hashed_batches(files, client, num_threads=num_threads, on_done=on_done,
                                          storage_options=storage_options, sha256=sha256) for e in batch]


# Batches a cluster hashes at once, per thread of its workers: enough to keep every
# worker busy while the earliest comes back, few enough that what waits on the client
# for an earlier batch stays small.
IN_FLIGHT_PER_THREAD = 4


def hashed_batches(files: list[ReleaseFile], client: Any, *, num_threads: int | None = None,
                   on_done: Callable[[int, int], None] | None = None,
                   storage_options: dict[str, Any] | None = None,
                   sha256: bool = False) -> Iterator[list[dict[str, Any]]]:
    """The entries of `files` hashed on the cluster of `client`, a batch at a time in
    the files' order: a bounded number of batches is in flight, and a batch that came
    back early waits only for those before it, so the client holds a few batches, never
    every entry. Each batch must give exactly one entry per file, in order."""
    from distributed import wait

    groups = batches(files)
    threads = sum(client.nthreads().values()) or 1
    window = max(2, IN_FLIGHT_PER_THREAD * threads)
    pending: dict[int, Any] = {}
    submitted = 0
    done_bytes = done_files = 0
    try:
        for index, group in enumerate(groups):
            while submitted < len(groups) and submitted < index + window:
                pending[submitted] = client.submit(hash_entries, groups[submitted], num_threads=num_threads,
                                                   storage_options=storage_options, sha256=sha256, pure=False)
                submitted += 1
            future = pending.pop(index)
            wait([future])
            entries: list[dict[str, Any]] = future.result()  # a file that cannot be read fails the release, named
            future.release()
            if len(entries) != len(group) or any(e["source_uri"] != f.source_uri for e, f in zip(entries, group)):
                raise ReleaseError("the cluster did not return exactly one entry per file")
            done_bytes += sum(e["byte_length"] for e in entries)
            done_files += len(entries)
            if on_done:
                on_done(done_bytes, done_files)
            yield entries
    finally:
        client.cancel(list(pending.values()))


# --- the bundle ----------------------------------------------------------------------------


# A release: its `listing` (files.json, which the checkpoint commits to), its signed
# `bundle` as the core wrote it, and when there are any the signed file `state` of its
# walk (for the next release's reuse), the line's key `handovers` (a JSON list) and its
# in-toto `statement` (a DSSE envelope line; none for a release of no files), and the rows
# of its bundle's verification report (each with why it was not evaluated, where it was not).
Release = namedtuple("Release", "listing bundle state handovers statement report_rows",
                     defaults=(None, None, None, None))


def build_release(entries: list[dict[str, Any]], dataset: str, version: str, signing_key_hex: str, *, issued_at: str,
                  prior_bundle: dict[str, Any] | str | None = None, signer_id: str | None = None,
                  origin_label: str | None = None, walk: FolderWalk | None = None,
                  key_line: dict[str, Any] | None = None) -> Release:
    """The release of `entries` (in manifest order) as dataset `dataset` version
    `version`, signed with the key: its published artifact is the file listing, a JSON
    document naming every file with its content root and size. Deterministic: the same
    entries, key and time give the same bytes. `prior_bundle` (the bundle, or its text)
    is the release this one continues. With the `walk` that found the entries, the
    release also carries its signed file state; `key_line` (what `key_line_json` gives
    when the line changed keys) lets the previous release's key be trusted. The release's
    in-toto statement names each file with its BLAKE3 root, and its SHA-256 when the
    entries hold one ("sha256": all of them or none)."""
    # Made by the core, which refuses a path that could lead outside the folder or that
    # is listed twice.
    made = json.loads(_core.release_documents_json(
        release_request(dataset, version, issued_at, signer_id, origin_label, key_line),
        json.dumps(entries, separators=(",", ":"), ensure_ascii=False), signing_key_hex,
        walk.text if walk else None, _bundle_text(prior_bundle)))
    handovers = None
    if key_line and key_line["handovers"]:
        handovers = json.dumps(key_line["handovers"], separators=(",", ":"), ensure_ascii=False)
    return Release(made["listing"], made["bundle"], made["state"], handovers, made["statement"], made["report_rows"])


def release_request(dataset: str, version: str, issued_at: str, signer_id: str | None = None,
                    origin_label: str | None = None, key_line: dict[str, Any] | None = None) -> str:
    """What the core's release functions are asked (a release request's JSON)."""
    return json.dumps({"dataset_id": dataset, "dataset_version": version, "issued_at": issued_at,
                       "signer_id": signer_id, "origin_label": origin_label,
                       "allowed_keys": key_line["allowed_keys"] if key_line else []}, ensure_ascii=False)


def _bundle_text(bundle: dict[str, Any] | str | None) -> str | None:
    if bundle is None or isinstance(bundle, str):
        return bundle
    return json.dumps(bundle, separators=(",", ":"), ensure_ascii=False)


def entries_of(listing: str) -> list[dict[str, Any]]:
    """The source entries of a file listing that `build_release` wrote, read strictly (a
    repeated key, a path that could lead outside the folder are refused)."""
    entries: list[dict[str, Any]] = json.loads(_core.canonical_document_json("file_listing", listing))["source_files"]
    return entries


__all__ = ["CHUNK_SIZE", "LISTING_NAME", "STATEMENT_NAME", "FolderWalk", "PreviousRelease", "Release", "ReleaseError", "ReleaseFile",
           "build_release", "entries_of", "folder_entries", "hash_entries", "release_files", "source_entry",
           "walk_folder", "walk_objects"]

