"""Checks: a delivered file against its package (`verify`), a delivered folder against
its release (`verify_release`) or its in-toto statement (`verify_statement`).

A check returns a `Check`: `verified` is true only when every area that carries the
verdict passed, against something the caller trusts (a log root, or a pinned key and
the key hand-overs it reaches); `areas` says what was evaluated (an area not evaluated
says why), `findings` which files failed and how, `trust` what the verdict rests on.

    check = kestrum.verify_release("survey", "survey-2.release", trust="publisher.key.pub")
    if not check.verified:
        for finding in check.findings:
            print(finding.state, finding.path, finding.detail)
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from kestrum import _core, documents
from kestrum.cluster import connected
from kestrum.errors import Error, StorageError, VerificationError
from kestrum.hashing import default_threads
from kestrum.keys import trusted_key
from kestrum.locations import is_url
from kestrum.messages import display, one_line
from kestrum.progress import Counter, reporting
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from kestrum.keys import Key
    from kestrum.progress import ProgressCallback
    from kestrum.releases import Release

    PathLike = str | os.PathLike[str]
    KeyLike = Key | PathLike

# Listed files go to a cluster's workers in batches of this many.
CHECK_BATCH = 512
# A plain delivery package is checked against all of its artifact's bytes, held in memory.
MAX_WHOLE_ARTIFACT = 1 << 30


class Area(Value):
    """One area of a check or of a release's own report: its `name` ("signature",
    "checkpoint", "files", ...), its `state` ("Passed", "Failed" or "NotEvaluated") and,
    for an area not evaluated, the `note` saying why."""

    __slots__ = ("name", "state", "note")
    name: str
    state: str
    note: str | None

    @property
    def passed(self) -> bool:
        return self.state == "Passed"


class Finding(Value):
    """A file that did not match: its `path` in the release, its `state` ("missing",
    "changed", "extra", "unreadable", ...) and the `detail` saying how."""

    __slots__ = ("path", "state", "detail")
    path: str
    state: str
    detail: str


class Trust(Value):
    """What a verdict rests on: the log root the caller gave, the key they pinned, the
    key that signed, the hand-overs followed from one to the other, the log root that
    verified, and `text`, all of it in one sentence (empty when nothing verified)."""

    __slots__ = ("given_root", "pinned_key", "signed_by", "handovers", "log_root", "text")
    given_root: str | None
    pinned_key: str | None
    signed_by: str | None
    handovers: tuple[Any, ...]
    log_root: str | None
    text: str


class Check(Value):
    """The result of a check. `verified` is the verdict; `subject` what was checked (a
    file's path, or the release's dataset and version), `release` the release a file
    belongs to; `areas` each area's state; `reasons` why areas failed; `findings` the
    files that did not match and `passed_over` the release folders inside a checked
    folder; `files_listed`, `files_checked` and `files_passed` count a folder's files
    (None for one file); `trust` what the verdict rests on."""

    __slots__ = ("verified", "subject", "release", "areas", "reasons", "trust", "findings", "passed_over",
                 "files_listed", "files_checked", "files_passed", "_report")
    verified: bool
    subject: str
    release: str | None
    areas: tuple[Area, ...]
    reasons: tuple[str, ...]
    trust: Trust
    findings: tuple[Finding, ...]
    passed_over: tuple[Finding, ...]
    files_listed: int | None
    files_checked: int | None
    files_passed: int | None
    _report: dict[str, Any]

    @classmethod
    def from_report(cls, report: dict[str, Any]) -> Check:
        """A check from the core's report."""
        trust = report["trust"]
        return cls(verified=bool(report["verified"]), subject=report["subject"], release=report.get("release"),
                   areas=tuple(Area(name=row["name"].removesuffix("_state"), state=row["state"],
                                    note=row.get("note") or None) for row in report["states"]),
                   reasons=tuple(report["reasons"]),
                   trust=Trust(given_root=trust.get("given_root"), pinned_key=trust.get("pinned_key"),
                               signed_by=trust.get("signed_by"), handovers=tuple(trust.get("handovers") or ()),
                               log_root=trust.get("log_root"), text=trust.get("text") or ""),
                   findings=tuple(Finding(**f) for f in report.get("files", ())),
                   passed_over=tuple(Finding(**f) for f in report.get("passed_over", ())),
                   files_listed=report.get("files_listed"), files_checked=report.get("files_checked"),
                   files_passed=report.get("files_passed"), _report=report)

    def area(self, name: str) -> Area | None:
        """The area `name` ("signature", "files", ...), or None when the check has none."""
        return next((a for a in self.areas if a.name == name), None)

    def raise_for_failure(self) -> Check:
        """This check when it verified; a VerificationError saying why otherwise."""
        if self.verified:
            return self
        why = [*self.reasons, *(f"{f.path}: {f.state}" for f in self.findings[:3])]
        more = f" (and {len(self.findings) - 3} more files)" if len(self.findings) > 3 else ""
        raise VerificationError(f"{display(self.subject)} did not verify: "
                                f"{'; '.join(one_line(w) for w in why) or 'nothing that carries the verdict passed'}"
                                f"{more}")

    def to_json(self) -> dict[str, Any]:
        """The check as `kestrum verify --json` prints it: states and notes by area,
        reasons, what was trusted, the verdict."""
        report = self._report
        fields = {k: v for k, v in report.items() if k not in ("states", "reasons", "trust", "verified")}
        states = {row["name"]: row["state"] for row in report["states"]}
        notes = {row["name"]: row["note"] for row in report["states"] if row.get("note")}
        return dict(fields, states=states, notes=notes, reasons=report["reasons"], trust=report["trust"],
                    verified=report["verified"])

    def __repr__(self) -> str:
        failed = [a.name for a in self.areas if a.state == "Failed"]
        return (f"Check(verified={self.verified!r}, subject={self.subject!r}, failed={failed!r}, "
                f"findings={len(self.findings)}, trust={self.trust.text!r})")


# --- one file ----------------------------------------------------------------------------


def verify(package: PathLike, artifact: PathLike | None = None, *, root: str | None = None,
           trust: KeyLike | None = None, threads: int | None = None, c2pa_anchor: PathLike | None = None,
           c2pa_manifest: PathLike | None = None, progress: ProgressCallback | None = None) -> Check:
    """A delivered file (or the bytes of a delivered range) checked against its package:
    `artifact` is a local path or the object at a URL (only what the package needs of it
    is read). Trust a checkpoint log `root` from somewhere you trust, or the publisher's
    key (`trust`: a key id, a public key file or a Key; the package's key hand-overs are
    followed from it).

    With `c2pa_anchor` (the publisher's root certificate, PEM), the file's Content
    Credentials are checked too: its sidecar C2PA manifest (`c2pa_manifest`, default
    ARTIFACT.c2pa beside the file) must be the one its release commits to, and the C2PA
    SDK must find it Trusted with that root as its only anchor (no network)."""
    text = documents.read_text(os.fspath(package), "package")
    pinned = trusted_key(trust, "the trusted key")
    target = None if artifact is None else os.fspath(artifact)
    found = None
    if c2pa_anchor is not None:
        from kestrum import sidecars

        if target is None or is_url(target):
            raise Error("Content Credentials are checked against the delivered file on this machine: give artifact= "
                        "a local file")
        sidecar = os.fspath(c2pa_manifest) if c2pa_manifest is not None else target + ".c2pa"
        found = json.dumps(sidecars.found_for_file(os.path.basename(target), target, sidecar,
                                                   _anchor(c2pa_anchor)))
    elif c2pa_manifest is not None:
        raise Error("a C2PA manifest is checked against the publisher's root: give c2pa_anchor= too")
    try:
        if target is not None and is_url(target):
            report = _verify_against_object(text, target, root, pinned, progress)
        else:
            size = None
            if target is not None:
                try:
                    size = os.stat(target).st_size
                except (OSError, ValueError):
                    size = None
            with reporting(progress, size, 0 if target is None else 1):
                report = _core.verify_package_report_json(text, target, root, pinned, default_threads(threads),
                                                          found)
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        raise Error(one_line(str(error))) from None
    return Check.from_report(json.loads(report))


def _verify_against_object(text: str, url: str, root: str | None, pinned: str | None,
                           progress: ProgressCallback | None) -> str:
    """The package checked against an object at a URL, reading only what the package
    needs of it: a range's bytes (one ranged GET), or the whole object streamed through
    the hasher once."""
    from kestrum import objects

    needs = json.loads(_core.delivered_artifact_needs_json(text))
    try:
        if needs["range_start"] is not None:
            fs, path = objects.filesystem(url)
            found = objects.info(fs, path)
            end = min(needs["range_end"], int(found.get("size") or needs["range_end"]))
            data = objects.read_range(fs, path, needs["range_start"], end, etag=objects.etag_of(found))
            measured: dict[str, Any] = {"name": url, "byte_length": len(data)}
        elif needs["all_bytes"]:
            data = objects.read_whole(url, MAX_WHOLE_ARTIFACT)
            measured = {"name": url, "byte_length": len(data)}
        else:
            counter = Counter()
            with reporting(progress, None, 1, counter):
                entry = objects.object_entries([(url, url)], on_done=counter.done)[0]
            data = b""
            measured = {"name": url, "byte_length": entry["byte_length"], "content_root": entry["content_hash"]}
    except objects.ObjectError as error:
        raise StorageError(one_line(str(error))) from None
    except FileNotFoundError:
        raise StorageError(f"{url}: no such object") from None
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions
        raise StorageError(f"cannot read {url}: {one_line(str(error))}") from None
    return _core.verify_package_report_measured_json(text, json.dumps(measured), data, root, pinned)


# --- a whole delivered folder -------------------------------------------------------------


def verify_release(folder: PathLike, release: Release | PathLike, *, root: str | None = None,
                   trust: KeyLike | None = None, only: list[str] | tuple[str, ...] = (), allow_extra: bool = False,
                   scheduler: Any = None, threads: int | None = None, c2pa_anchor: PathLike | None = None,
                   progress: ProgressCallback | None = None) -> Check:
    """The delivered `folder` (a local folder, or a URL prefix fsspec lists) checked
    against `release` (a release folder, on disk or at a URL, or a Release): the release
    first, against a log `root` or a pinned key (`trust`), and only then every listed
    file, and the files the release does not list. `only` restricts the check to the
    files its shell patterns (or folders) select, each of which must select some;
    `allow_extra` reports unlisted files without failing. `scheduler` (an address or a
    `distributed.Client`) hashes on a Dask cluster whose workers see the folder at the
    same path.

    With `c2pa_anchor` (the publisher's root certificate, PEM), every checked file's
    Content Credentials are checked too, in a local folder: its sidecar C2PA manifest
    (in the release's c2pa/ folder) must be the one the listing commits to, and the C2PA
    SDK must find it Trusted with that root as its only anchor (no network). A release
    whose files have no manifests is refused: there would be nothing to check."""
    where = os.fspath(folder)
    release_dir = os.fspath(getattr(release, "path", release))
    anchor = None
    if c2pa_anchor is not None:
        if is_url(where) or is_url(release_dir) or scheduler is not None:
            raise Error("Content Credentials are checked in a local folder against a local release (the C2PA SDK "
                        "reads each file with its sidecar here): no URL, no cluster")
        anchor = _anchor(c2pa_anchor)
    bundle_path = documents.member(release_dir, documents.BUNDLE_FILE)
    listing_path = documents.member(release_dir, documents.LISTING_FILE)
    handovers_path = documents.member(release_dir, documents.HANDOVERS_FILE)
    handovers = documents.read(handovers_path, "key_handovers", "key hand-overs")[2] \
        if documents.exists(handovers_path) else []
    # Release folders in the delivered folder (this one among them) are known by their
    # documents and passed over by the core.
    options: dict[str, Any] = {"trusted_root": root, "trusted_key": trusted_key(trust), "only": list(only),
                               "allow_extra": allow_extra, "exclude": [], "checked": None, "present": None,
                               "handovers": handovers}
    threads = default_threads(threads)
    if anchor is None and scheduler is None and not is_url(where) and not is_url(release_dir):
        # A local folder against a local release: the core reads the documents as
        # streams beside one walk of the folder, holding neither.
        bundle_file = documents.check_local(bundle_path, "bundle")
        listing_file = documents.check_local(listing_path, "file listing")
        try:
            with reporting(progress, None, None):
                text = _core.verify_release_folder_files_json(where, bundle_file, listing_file, json.dumps(options),
                                                              threads)
        except (OSError, ValueError, TypeError, RuntimeError) as error:
            raise Error(one_line(str(error))) from None
        return Check.from_report(json.loads(text))
    bundle_text = documents.read_text(bundle_path, "bundle")
    listing_text = documents.read_text(listing_path, "file listing")
    try:
        if anchor is not None:
            options["credentials"] = _credentials_found(where, release_dir, bundle_text, listing_text, options,
                                                        list(only), anchor)
        total, count = None, None
        if is_url(where) or scheduler is not None:
            # Files read elsewhere are read only for a release that verified.
            checked_release = json.loads(_core.check_release_json(bundle_text, listing_text, json.dumps(options)))
            if checked_release["verified"]:
                checked, present, total, count = _checked_elsewhere(where, listing_text, list(only), scheduler,
                                                                    threads, progress, release_dir)
                options["checked"], options["present"] = checked, present
            else:
                options["checked"], options["present"] = {"passed": 0, "problems": []}, []
        with reporting(progress, total if options["checked"] is None else None, count):
            text = _core.verify_release_folder_json("" if is_url(where) else where, bundle_text, listing_text,
                                                    json.dumps(options), threads)
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        raise Error(one_line(str(error))) from None
    return Check.from_report(json.loads(text))


def _anchor(path: PathLike) -> str:
    """The trust anchor a manifest must chain to: a readable PEM file of certificates."""
    from cryptography import x509

    name = os.fspath(path)
    try:
        with open(name, "rb") as f:
            text = f.read(1 << 20)
        if not x509.load_pem_x509_certificates(text):
            raise ValueError("no certificate")
    except OSError as error:
        raise Error(f"cannot read the C2PA trust anchor {name}: {error.strerror or error}") from None
    except ValueError:
        raise Error(f"the C2PA trust anchor {name} is not a PEM certificate") from None
    return name


def _credentials_found(folder: str, release_dir: str, bundle_text: str, listing_text: str, options: dict[str, Any],
                       only: list[str], anchor: str) -> list[dict[str, Any]]:
    """What the C2PA SDK finds of the checked files' manifests, once the release
    verified (nothing is asked of a release that did not: the core says so)."""
    from kestrum import sidecars

    entries = json.loads(_core.entries_to_check_json(listing_text, only))
    if not any(e.get("c2pa_manifest_ref") for e in entries):
        return []  # refused by the core, which says why
    checked = json.loads(_core.check_release_json(bundle_text, listing_text, json.dumps(options)))
    if not checked["verified"]:
        return []
    return sidecars.found_in_folder(folder, release_dir, entries, anchor)


def _checked_elsewhere(folder: str, listing_text: str, only: list[str], scheduler: Any, threads: int,
                       progress: ProgressCallback | None,
                       release_dir: str | None = None) -> tuple[Any, list[str] | None, int, int]:
    """For a folder at a URL, or a check on a Dask cluster: the listed files' checks made
    there, and the folder's paths when it cannot be walked here; with the bytes and files
    to check. A release published in the bucket is read through its layout: in the
    objects layout the files are the objects their roots name under the release's prefix
    (which holds every version's objects, so nothing there is extra), in the paths layout
    each file is at its path (in the version the release recorded)."""
    entries_text = _core.entries_to_check_json(listing_text, only)
    entries = json.loads(entries_text)
    total = sum(e["byte_length"] for e in entries)
    if is_url(folder):
        from kestrum import layouts, objects

        prefix = folder.rstrip("/")
        layout = layouts.of_release(release_dir) if release_dir and is_url(release_dir) else \
            layouts.Layout(kind=layouts.PATHS, version_ids={})
        try:
            if layout.kind == layouts.OBJECTS:
                if release_dir is None or layouts.prefix_of(release_dir) != prefix:
                    raise Error(f"the release's files are under its own prefix in the objects layout: check "
                                f"{layouts.prefix_of(release_dir or prefix)}")
                present = [e["source_uri"] for e in entries]
            else:
                fs, base = objects.filesystem(folder)
                base = base.rstrip("/")
                present = sorted(p[len(base):].lstrip("/") for p, info in objects.find(fs, base).items()
                                 if info.get("type") == "file")
        except objects.ObjectError as error:
            raise StorageError(one_line(str(error))) from None
        except Error:
            raise
        except Exception as error:  # noqa: BLE001 - every store has its own exceptions
            raise StorageError(f"cannot list {folder}: {one_line(str(error))}") from None
        counter = Counter()
        with reporting(progress, total, len(entries), counter):
            results = objects.object_entries([(f"{prefix}/{layout.object_of(e)}", e["source_uri"],
                                               layout.version_of(e["source_uri"])) for e in entries],
                                             keep_going=True, on_done=counter.done,
                                             expected=[(e["content_hash"], e["byte_length"]) for e in entries])
        found = []
        for entry, got in zip(entries, results):
            if isinstance(got, objects.ObjectError):
                found.append({"source_uri": entry["source_uri"], "content_hash": None, "byte_length": 0,
                              "failure": "missing" if got.missing else one_line(str(got))})
            else:
                found.append({"source_uri": entry["source_uri"], "content_hash": got["content_hash"],
                              "byte_length": got["byte_length"], "failure": None})
        checked = json.loads(_core.check_found_files_json(entries_text, json.dumps(found)))
        return checked, present, total, len(entries)
    if scheduler is None:
        return None, None, total, len(entries)
    batches = [entries[at:at + CHECK_BATCH] for at in range(0, len(entries), CHECK_BATCH)]
    checked = {"passed": 0, "problems": []}
    with connected(scheduler, "a check") as client:
        from distributed import as_completed

        # Absolute: the workers run in folders of their own.
        futures = client.map(_check_batch, [os.path.abspath(folder)] * len(batches), [json.dumps(b) for b in batches],
                             num_threads=threads, pure=False)
        try:
            for future in as_completed(futures):
                part = json.loads(future.result())
                checked["passed"] += part["passed"]
                checked["problems"] += part["problems"]
        finally:
            client.cancel(futures)
    return checked, None, total, len(entries)


def _check_batch(folder: str, entries_json: str, num_threads: int | None = None) -> str:
    """A cluster task: the batch's files checked beneath the folder, on the worker."""
    return _core.check_files_beneath_json(folder, entries_json, num_threads)


def verify_statement(folder: PathLike, statement: PathLike, *, trust: KeyLike | None, only: list[str] | tuple[str, ...] = (),
                     allow_extra: bool = False, sha256: bool = False, threads: int | None = None,
                     progress: ProgressCallback | None = None) -> Check:
    """The local `folder` checked against a release's in-toto `statement` signed by the
    pinned key `trust` (or a key the line's hand-overs, in a handovers.json beside the
    statement, reach). With `sha256`, each file's SHA-256 is checked as well where the
    statement gives both digests."""
    if trust is None:
        raise Error("a statement is checked against the publisher's key: give trust= (a statement carries no log "
                    "root to pin)")
    where = os.fspath(folder)
    if is_url(where):
        raise Error("a statement checks a local folder on this machine, not a URL")
    path = Path(os.fspath(statement))
    text = documents.read_text(path, "in-toto statement")
    handovers_path = path.parent / documents.HANDOVERS_FILE
    handovers = documents.read(handovers_path, "key_handovers", "key hand-overs")[2] if handovers_path.exists() else []
    options: dict[str, Any] = {"trusted_key": trusted_key(trust), "handovers": handovers, "only": list(only),
                               "allow_extra": allow_extra, "exclude": [], "sha256": sha256}
    # The statement (and the hand-overs beside it) when they lie in the delivered folder
    # are not extra files; nothing else beside them is passed over for their sake.
    for used in [path] + ([handovers_path] if handovers else []):
        own = _inside(used, where)
        if own:
            options["exclude"].append(own)
    try:
        with reporting(progress):
            report = _core.verify_statement_folder_json(where, text, json.dumps(options), default_threads(threads))
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        raise Error(one_line(str(error))) from None
    return Check.from_report(json.loads(report))


def _inside(path: Path, folder: str) -> str | None:
    """`path`'s path under `folder`, when it lies there."""
    try:
        return path.resolve().relative_to(Path(folder).resolve()).as_posix()
    except ValueError:
        return None


__all__ = ["Area", "Check", "Finding", "Trust", "verify", "verify_release", "verify_statement"]
