"""Releases: `release` hashes every file of a folder (or of a bucket's prefix, or on a
Dask cluster) and writes a new release folder, signed: the file listing, the bundle
that commits to it, the in-toto statement, the file state the next release reuses, the
line's key hand-overs and a summary. `Release.open` reads one back.

    key = kestrum.Key.load("publisher.key")
    made = kestrum.release("survey", key=key, dataset="survey", version="1")
    made.log_root                     # what customers pin
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from kestrum import _core, documents, outputs, sources
from kestrum.errors import ReleaseError, warn_with
from kestrum.hashing import default_threads
from kestrum.keys import signing_key
from kestrum.locations import is_url, local_path
from kestrum.messages import one_line
from kestrum.progress import Counter, reporting
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from kestrum.keys import Key
    from kestrum.checks import Area
    from kestrum.progress import ProgressCallback

    PathLike = str | os.PathLike[str]

SUMMARY_FILE = "summary.txt"


class ListedFile(Value):
    """A file of a release as its listing names it: its `path` in the release (parts
    joined by "/"), its `content_root` (BLAKE3), its `size` in bytes and, in a release
    that gives its files Content Credentials, its sidecar C2PA `manifest` (a path in the
    release folder; None otherwise)."""

    __slots__ = ("path", "content_root", "size", "manifest")
    path: str
    content_root: str
    size: int
    manifest: str | None


class Release(Value):
    """A release folder and what its bundle says: `dataset` and `version`, the `key_id`
    that signed it, its checkpoint `log_root` (what customers pin) and `checkpoint`, the
    `source_root` of its files, the checkpoint it `continues` (None for a line's first
    release), when it was `issued_at`, how many files (`file_count`) and bytes
    (`byte_count`) it lists, how many of them have a sidecar C2PA manifest (`manifests`,
    in its c2pa/ folder), and its `statement` and `handovers` files when it has them.

    What a release says is not checked by reading it: check it with `verify_release`.
    A release just made also tells what making it took (`hashed_bytes`, `reused_files`),
    its own verification `report` (an area not evaluated says why) and its `summary`
    text; one opened has none of those (None, ())."""

    __slots__ = ("path", "dataset", "version", "key_id", "log_root", "checkpoint", "source_root", "continues",
                 "issued_at", "file_count", "byte_count", "manifests", "statement", "handovers", "hashed_bytes",
                 "reused_files", "report", "summary")
    path: str
    dataset: str
    version: str
    key_id: str
    log_root: str
    checkpoint: str
    source_root: str
    continues: str | None
    issued_at: str
    file_count: int
    byte_count: int
    manifests: int
    statement: str | None
    handovers: str | None
    hashed_bytes: int | None
    reused_files: int | None
    report: tuple[Area, ...]
    summary: str | None

    @classmethod
    def open(cls, path: PathLike) -> Release:
        """The release folder at `path` (on disk, or at a URL such as
        s3://bucket/prefix/survey-2.release), its bundle and listing read strictly."""
        where = os.fspath(path)
        bundle = documents.read(documents.member(where, documents.BUNDLE_FILE), "bundle", "bundle")[2]
        listing = documents.read(documents.member(where, documents.LISTING_FILE), "file_listing", "file listing")[2]
        present = {name: documents.member(where, name) for name in (documents.STATEMENT_FILE,
                                                                      documents.HANDOVERS_FILE)}
        found = {name: os.fspath(p) if documents.exists(p) else None for name, p in present.items()}
        return cls._opened(where, bundle, listing["source_files"], found[documents.STATEMENT_FILE],
                           found[documents.HANDOVERS_FILE])

    @classmethod
    def _opened(cls, path: str, bundle: dict[str, Any], entries: list[dict[str, Any]], statement: str | None,
                handovers: str | None) -> Release:
        envelope = bundle["publish_envelope"]
        checkpoint = bundle["checkpoint_manifest"]
        return cls(path=path, dataset=envelope["dataset_id"], version=envelope["dataset_version"],
                   key_id=envelope["key_id"], log_root=checkpoint["checkpoint_log_root_hash"],
                   checkpoint=bundle["checkpoint_manifest_ref"],
                   source_root=bundle["transform_envelope"]["source_root_hash"],
                   continues=checkpoint["prior_checkpoint_ref"], issued_at=envelope["issued_at"],
                   file_count=len(entries), byte_count=sum(e["byte_length"] for e in entries),
                   manifests=sum(1 for e in entries if e.get("c2pa_manifest_ref")), statement=statement,
                   handovers=handovers, hashed_bytes=None, reused_files=None, report=(), summary=None)

    @classmethod
    def _made(cls, path: str, dataset: str, version: str, key_id: str, issued_at: str, made: dict[str, Any],
              statement: str | None, handovers: str | None, summary: str) -> Release:
        """A release just made, from what the core reported of making it (its documents
        are not read back: a bundle may list millions of files)."""
        from kestrum.checks import Area

        return cls(path=path, dataset=dataset, version=version, key_id=key_id,
                   log_root=made["checkpoint_log_root_hash"], checkpoint=made["checkpoint_manifest_ref"],
                   source_root=made["source_root_hash"], continues=made["prior_checkpoint_ref"], issued_at=issued_at,
                   file_count=made["files"], byte_count=made["bytes"], manifests=made.get("manifests", 0),
                   statement=statement, handovers=handovers,
                   hashed_bytes=made["hashed_bytes"], reused_files=made["reused_files"],
                   report=tuple(Area(name=row["name"].removesuffix("_state"), state=row["state"],
                                     note=row.get("note") or None) for row in made["report_rows"]),
                   summary=summary)

    @property
    def files(self) -> tuple[ListedFile, ...]:
        """Every file the release lists, in its order (read from the listing)."""
        listing = documents.read(documents.member(self.path, documents.LISTING_FILE), "file_listing",
                                 "file listing")[2]
        return tuple(ListedFile(path=e["source_uri"], content_root=e["content_hash"], size=e["byte_length"],
                                manifest=e.get("c2pa_manifest_ref")) for e in listing["source_files"])

    def __fspath__(self) -> str:
        return self.path

    def __repr__(self) -> str:
        return (f"Release(path={self.path!r}, dataset={self.dataset!r}, version={self.version!r}, "
                f"key_id={self.key_id!r}, log_root={self.log_root!r}, file_count={self.file_count!r})")


def release(folder: PathLike, *, dataset: str, version: str, key: Key | PathLike | None = None,
            out: PathLike | None = None, previous: Release | PathLike | None = None, handover: PathLike | None = None,
            signer: str | None = None, issued_at: str | None = None, sha256: bool = False, rehash: bool = False,
            threads: int | None = None, scheduler: Any = None, c2pa: PathLike | None = None,
            c2pa_source_type: str | None = None, progress: ProgressCallback | None = None,
            warn: Callable[[str], None] | None = None) -> Release:
    """Releases every regular file under `folder` (a local folder, or a URL prefix
    fsspec lists) as `dataset` `version`, signed with `key` (a Key, a key file, or by
    default KESTRUM_SIGNING_KEY), into the new folder `out` (default:
    DATASET-VERSION.release here), which appears whole or not at all.

    `previous` is the release this one continues: files its file state vouches for are
    not hashed again (unless `rehash`). `handover` is the hand-over (see `handover`) from
    the previous release's key to `key`. `issued_at` (RFC 3339, default now) makes the
    bundle reproducible: the same files, key and time give the same bytes. `sha256` also
    gives every file's SHA-256 in the statement. `scheduler` (an address or a
    `distributed.Client`) hashes on a Dask cluster. Symbolic links and special files are
    skipped and told to `warn` (default: Python warnings).

    `c2pa` (the release key's certificate chain, from `credentials.issue_certificate`)
    gives every file Content Credentials: a sidecar C2PA manifest signed by the release
    key (in the release's c2pa/ folder), bound to the file's SHA-256 (so `sha256` is
    implied) and committed to by the listing; `c2pa_source_type` is the IPTC digital
    source type of files that carry no manifest of their own (default: digital
    creation). Needs `pip install 'kestrum[c2pa]'`."""
    from kestrum.clock import now_rfc3339

    tell = warn_with(warn)
    where = os.fspath(folder)
    signer_key = signing_key(key)
    secret = signer_key._secret
    credentialed = None
    if c2pa is not None:
        from kestrum import sidecars

        credentialed = sidecars.Credentials(signer_key, c2pa, c2pa_source_type)
        sha256 = True
    out_path = Path(os.fspath(out) if out is not None else f"{dataset}-{version}.release")
    # Everything that can fail without hashing fails first: the key, the output, the
    # previous release and the key line, and the bundle's own checks (made on a stand-in
    # entry).
    outputs.check_new(out_path)
    before = previous_documents(os.fspath(previous)) if previous is not None else None
    prior = before.bundle if before else None
    given = documents.read(os.fspath(handover), "key_handover", "key hand-over")[2] if handover is not None else None
    issued_at = issued_at or now_rfc3339(at_least=given["handed_over_at"] if given else None)
    line = _key_line(before, secret, dataset, version, issued_at, given)
    origin_label = f"kestrum release of {folder_name(where)}"
    stand_in = {"source_uri": "x", "content_hash": "0" * 64, "byte_length": 0, "observed_mtime": None}
    checked = _build([stand_in], dataset, version, secret, issued_at, prior, signer, origin_label, line=line)
    reuse = before if before and not rehash else None
    if reuse and not reuse.has_state:
        tell(f"{os.fspath(previous or '')} has no file state (an earlier version made it): every file is hashed")
        reuse = None

    handovers = None
    if line and line["handovers"]:
        handovers = json.dumps(line["handovers"], separators=(",", ":"), ensure_ascii=False)
    with outputs.NewFolder(out_path) as target:
        if scheduler is not None or is_url(where) or credentialed is not None:
            credentialing = None
            if credentialed is not None:
                credentialing = _Credentialing(credentialed, json.loads(checked.bundle), before,
                                               os.fspath(previous) if previous is not None else None)
            made = _release_in_steps(where, dataset, version, secret, issued_at, prior, signer, origin_label, line,
                                      target, reuse, sha256, threads, scheduler, progress, tell, credentialing)
        else:
            request = sources.release_request(dataset, version, issued_at, signer, origin_label, line)
            made = _release_here(where, request, secret, target, before, reuse, sha256, threads, progress, tell)
        summary = summary_text(dataset, version, signer_key.key_id, made, sha256)
        if credentialed is not None:
            summary += (f"credentials      {made['manifests']} C2PA manifests in {sidecars.FOLDER}/ "
                        f"({made['manifests_kept']} kept from the previous release), certificate "
                        f"{os.path.basename(credentialed.chain_path)}\n")
        target.write(SUMMARY_FILE, summary)
        if handovers:
            target.write(documents.HANDOVERS_FILE, handovers)
        target.commit()
    for left in outputs.leftovers(out_path):
        tell(f"{left} is left from an interrupted release; remove it")
    statement = out_path / documents.STATEMENT_FILE
    return Release._made(os.fspath(out_path), dataset, version, signer_key.key_id, issued_at, made,
                         os.fspath(statement) if made["statement"] else None,
                         os.fspath(out_path / documents.HANDOVERS_FILE) if handovers else None, summary)


def folder_name(folder: str) -> str:
    """The name of the folder released (its real name: `release .` names the folder)."""
    if is_url(folder):
        parts = [p for p in folder.split("://", 1)[1].split("/") if p]
        return parts[-1] if parts else folder
    resolved = Path(local_path(folder)).resolve()
    return resolved.name or str(resolved)


def previous_documents(path: str) -> sources.PreviousRelease:
    """The documents of the release a new one continues (its file state and key
    hand-overs when it has them); the bundle is read strictly here, the rest by the core
    when it uses them."""
    folder = Path(path)
    handovers_path = folder / documents.HANDOVERS_FILE
    handovers = documents.read_text(handovers_path, "key hand-overs") if handovers_path.exists() else None
    if not is_url(path):
        # Read by the core as a stream, without its source files (a release of millions
        # of files has a bundle of gigabytes); the listing and file state are read where
        # they are used, by the core as streams when it continues the release here.
        bundle_path = documents.check_local(folder / documents.BUNDLE_FILE, "previous bundle")
        try:
            bundle = _core.bundle_without_files_json(bundle_path)
        except (OSError, ValueError) as error:
            raise ReleaseError(f"cannot read previous bundle {bundle_path}: {one_line(str(error))}") from None
        return sources.PreviousRelease(bundle, handovers=handovers, folder=path)
    bundle = documents.read(folder / documents.BUNDLE_FILE, "bundle", "previous bundle")[0]
    listing = documents.read_text(folder / documents.LISTING_FILE, "previous file listing")
    state_path = folder / documents.STATE_FILE
    state = documents.read_text(state_path, "previous file state") if state_path.exists() else None
    return sources.PreviousRelease(bundle, listing, state, handovers)


def _key_line(previous: sources.PreviousRelease | None, secret: str, dataset: str, version: str, issued_at: str,
              handover: dict[str, Any] | None) -> dict[str, Any] | None:
    """The hand-overs the new release carries and the keys its bundle trusts: the previous
    release's line, with the given hand-over."""
    if previous is None:
        if handover:
            raise ReleaseError("a hand-over continues a release line: give the release it continues (previous)")
        return None
    handovers = json.loads(previous.handovers) if previous.handovers else []
    if handover:
        handovers.append(handover)
    try:
        line: dict[str, Any] = json.loads(_core.key_line_json(previous.bundle, json.dumps(handovers), secret, dataset,
                                                              version, issued_at))
    except (ValueError, TypeError) as error:
        raise ReleaseError(one_line(str(error))) from None
    return line


def _build(entries: list[dict[str, Any]], dataset: str, version: str, secret: str, issued_at: str,
           prior: str | None, signer: str | None, origin_label: str, walk: sources.FolderWalk | None = None,
           line: dict[str, Any] | None = None) -> sources.Release:
    try:
        return sources.build_release(entries, dataset, version, secret, issued_at=issued_at, prior_bundle=prior,
                                     signer_id=signer, origin_label=origin_label, walk=walk, key_line=line)
    except (ValueError, TypeError, RuntimeError) as error:
        raise ReleaseError(f"cannot release: {one_line(str(error))}") from None


def _release_here(folder: str, request: str, secret: str, target: outputs.NewFolder,
                  previous: sources.PreviousRelease | None, reuse: sources.PreviousRelease | None, sha256: bool,
                  threads: int | None, progress: ProgressCallback | None,
                  tell: Callable[[str], None]) -> dict[str, Any]:
    """A local folder, in one pass in the core: walked, hashed (reusing the previous
    release's roots where the files' metadata vouch for them), and its documents written
    into the new release folder; what it did, as the core reports it."""
    assert target.partial is not None
    try:
        with reporting(progress):
            if previous is not None and previous.folder is not None:
                # The previous release's documents are read by the core as streams.
                text = _core.continue_release_folder_json(local_path(folder), str(target.partial), request, secret,
                                                          default_threads(threads), local_path(previous.folder),
                                                          reuse is not None, sha256)
            else:
                listing, state = (reuse.listing, reuse.state) if reuse and reuse.has_state else (None, None)
                text = _core.release_folder_json(local_path(folder), str(target.partial), request, secret,
                                                 default_threads(threads),
                                                 previous.bundle if previous else None, listing, state, sha256)
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        # Named as the user knows it: the hidden folder is gone with the failure.
        raise ReleaseError(f"cannot release: {one_line(str(error))}".replace(str(target.partial), str(target.path))) \
            from None
    made: dict[str, Any] = json.loads(text)
    for skipped in made["skipped"]:
        tell(f"skipping {skipped['kind']} {skipped['path']}")
    return made


class _Credentialing:
    """What giving a release's files Content Credentials needs beyond the release: the
    credentials, the release's checkpoint and inputs (from its bundle, made on a stand-in
    entry before anything is hashed), and the previous release, whose manifests of
    unchanged files may be kept once it verified."""

    def __init__(self, made_for: Any, bundle: dict[str, Any], before: sources.PreviousRelease | None,
                 previous_folder: str | None):
        from kestrum import sidecars

        self.made_for = made_for
        self.checkpoint = bundle["checkpoint_manifest_ref"]
        self.ingredients = sidecars.ingredients_of(bundle)
        self.previous = None
        if before is not None and previous_folder is not None and not is_url(previous_folder):
            envelope = json.loads(before.bundle)["publish_envelope"]
            options = {"trusted_key": envelope["key_id"]}
            try:
                verified = json.loads(_core.check_release_json(before.bundle, before.listing,
                                                               json.dumps(options)))["verified"]
            except (ValueError, TypeError, RuntimeError):
                verified = False
            if verified:
                self.previous = sidecars.Previous(previous_folder, sources.entries_of(before.listing))


def _release_in_steps(folder: str, dataset: str, version: str, secret: str, issued_at: str, prior: str | None,
                       signer: str | None, origin_label: str, line: dict[str, Any] | None,
                       target: outputs.NewFolder, reuse: sources.PreviousRelease | None, sha256: bool,
                       threads: int | None, scheduler: Any, progress: ProgressCallback | None,
                       tell: Callable[[str], None], credentialing: _Credentialing | None = None) -> dict[str, Any]:
    """Files at a URL, hashed on a Dask cluster, or given Content Credentials: their
    entries are gathered here (a local folder walked in the core), the files' manifests
    made from them, and the documents made from them; what was done, as _release_here
    reports it."""
    counter = Counter()
    walk = None
    if scheduler is not None and credentialing is None:
        return _release_on_cluster(folder, dataset, version, secret, issued_at, prior, signer, origin_label, line,
                                   target, sha256, threads, scheduler, progress, counter)
    if scheduler is None and not is_url(folder):
        with reporting(progress):
            walk = sources.walk_folder(folder, num_threads=default_threads(threads), previous=reuse, warn=tell,
                                       sha256=sha256)
        entries = walk.entries
    elif scheduler is not None:
        from kestrum.cluster import connected

        files = sources.release_files(folder)
        with connected(scheduler, "a release") as client, \
                reporting(progress, sum(f.size for f in files), len(files), counter):
            entries = sources.hash_entries(files, client=client, num_threads=threads, sha256=sha256,
                                           on_done=counter.done)
    else:
        with reporting(progress, None, None, counter):
            walk = sources.walk_objects(folder, previous=reuse, sha256=sha256, on_done=counter.done)
        entries = walk.entries
    manifests = kept = 0
    if credentialing is not None:
        from kestrum import sidecars

        assert target.partial is not None
        signed, kept = sidecars.give(entries, credentialing.made_for, target.partial, dataset=dataset,
                                     version=version, checkpoint=credentialing.checkpoint, issued_at=issued_at,
                                     ingredients=credentialing.ingredients, open_file=_opener(folder),
                                     previous=credentialing.previous)
        manifests = signed + kept
    made = _build(entries, dataset, version, secret, issued_at, prior, signer, origin_label, walk=walk, line=line)
    target.write(documents.LISTING_FILE, made.listing)
    target.write(documents.BUNDLE_FILE, made.bundle)
    if made.state:
        target.write(documents.STATE_FILE, made.state)
    if made.statement:
        target.write(documents.STATEMENT_FILE, made.statement)
    bundle = json.loads(made.bundle)
    total = sum(e["byte_length"] for e in entries)
    return {"files": len(entries), "bytes": total,
            "hashed_bytes": walk.hashed_bytes if walk else total, "reused_files": walk.reused_files if walk else 0,
            "source_root_hash": bundle["transform_envelope"]["source_root_hash"],
            "checkpoint_manifest_ref": bundle["checkpoint_manifest_ref"],
            "checkpoint_log_root_hash": bundle["checkpoint_manifest"]["checkpoint_log_root_hash"],
            "prior_checkpoint_ref": bundle["checkpoint_manifest"]["prior_checkpoint_ref"],
            "report_rows": made.report_rows, "statement": made.statement is not None, "manifests": manifests,
            "manifests_kept": kept}


def _release_on_cluster(folder: str, dataset: str, version: str, secret: str, issued_at: str, prior: str | None,
                        signer: str | None, origin_label: str, line: dict[str, Any] | None,
                        target: outputs.NewFolder, sha256: bool, threads: int | None, scheduler: Any,
                        progress: ProgressCallback | None, counter: Counter) -> dict[str, Any]:
    """Files hashed on a Dask cluster: each batch's entries, gathered in the listing's
    order as they come back, go straight into the release's documents in the core; the
    client never holds every entry."""
    from kestrum.cluster import connected

    assert target.partial is not None
    files = sources.release_files(folder)
    request = sources.release_request(dataset, version, issued_at, signer, origin_label, line)
    try:
        writer = _core.ReleaseWriter(str(target.partial), request, secret, prior, sha256)
        with connected(scheduler, "a release") as client, \
                reporting(progress, sum(f.size for f in files), len(files), counter):
            for batch in sources.hashed_batches(files, client, num_threads=threads, sha256=sha256,
                                                on_done=counter.done):
                writer.add_entries_json(json.dumps(batch, separators=(",", ":"), ensure_ascii=False))
        made: dict[str, Any] = json.loads(writer.finish_json())
    except (ValueError, TypeError, RuntimeError) as error:
        raise ReleaseError(f"cannot release: {one_line(str(error))}") from None
    made.update(skipped=[], manifests=0, manifests_kept=0)
    return made


def _opener(folder: str) -> Callable[[str], Any]:
    """How the files of `folder` (local or at a URL) are opened for the C2PA SDK to look
    into, name by name beneath the folder."""
    def open_file(path: str) -> Any:
        if is_url(folder):
            from kestrum import objects

            fs, base = objects.filesystem(folder)
            return fs.open(f"{base.rstrip('/')}/{path}", "rb")
        from kestrum.locations import BeneathError, open_beneath

        try:
            return os.fdopen(open_beneath(local_path(folder), path), "rb")
        except BeneathError as error:
            raise ReleaseError(str(error)) from None

    return open_file


def summary_text(dataset: str, version: str, key_id: str, made: dict[str, Any], sha256: bool) -> str:
    """The release's summary.txt (also what the command prints)."""
    rows = made["report_rows"]
    passed = [row["name"][:-6] for row in rows if row["state"] == "Passed"]
    states = ", ".join(passed) + " passed" if passed else "nothing passed"
    states += "".join(f"; {row['name'][:-6]} {row['state'].lower()}" for row in rows if row["state"] == "Failed")
    states += "".join(f"; {row['name'][:-6]} {row['note']}" for row in rows if row["state"] == "NotEvaluated")
    digests = "blake3 and sha256" if sha256 else "blake3"
    return (f"dataset          {dataset} {version}\n"
            f"files            {made['files']} ({made['bytes']} bytes)\n"
            f"hashed           {made['hashed_bytes']} bytes; {made['reused_files']} files unchanged, reused\n"
            f"source root      {made['source_root_hash']}\n"
            f"checkpoint       {made['checkpoint_manifest_ref']}\n"
            f"log root         {made['checkpoint_log_root_hash']}\n"
            f"signed by        {key_id}\n"
            f"continues        {made['prior_checkpoint_ref'] or '(first release)'}\n"
            f"report           {states}\n"
            + (f"statement        {documents.STATEMENT_FILE} (in-toto, {made['files']} subjects, {digests})\n"
               if made["statement"] else "statement        none: a release of no files has no subject to state\n"))


__all__ = ["ListedFile", "Release", "release"]
