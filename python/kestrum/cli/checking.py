"""`verify`: a customer checks a delivered file (or the bytes of a range of it) against
its package. The core reads the package strictly and decides; this prints its report."""

from __future__ import annotations

import argparse
import json
from pathlib import Path

from kestrum import _core
from kestrum.locations import is_url
from kestrum.cli import documents
from kestrum.cli.common import (EXIT_CHECK_FAILED, EXIT_OK, CannotRun, default_threads, location, one_line,
                                threads_count)
from kestrum.cli.keys import key_id_argument
from kestrum.cli.terminal import display, file_sizes, out, progress_bar


def command_verify(args) -> int:
    text = documents.read_text(args.package, "package")
    artifacts = [args.artifact] if args.artifact else []
    try:
        if args.artifact and is_url(args.artifact):
            report = json.loads(verify_against_object(text, args))
        else:
            with progress_bar(file_sizes(artifacts), len(artifacts)):
                report = json.loads(_core.verify_package_report_json(text, args.artifact, args.root,
                                                                     trusted_key(args.trust),
                                                                     default_threads(args.threads)))
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        raise CannotRun(one_line(str(error))) from None
    if args.json:
        out(json.dumps(json_report(report, subject=report["subject"], release=report["release"]),
                       ensure_ascii=False) + "\n")
    else:
        subject = display(report["subject"]) + (f" of {display(report['release'])}" if report["release"] else "")
        out("\n".join([subject, *table(report), verdict(report)]) + "\n")
    return EXIT_OK if report["verified"] else EXIT_CHECK_FAILED


def table(report: dict) -> list[str]:
    """The rows of a check (an area not evaluated says why) and its reasons."""
    lines = []
    for row in report["states"]:
        shown = (row.get("note") or "not evaluated") if row["state"] == "NotEvaluated" else row["state"]
        lines.append(f"  {row['name'][:-6]:<16} {shown}")
    return lines + [f"  - {one_line(reason)}" for reason in report["reasons"]]


def verdict(report: dict) -> str:
    """The last line: VERIFIED and what it rests on, or NOT VERIFIED."""
    if not report["verified"]:
        return "NOT VERIFIED"
    basis = report["trust"]["text"]
    return f"VERIFIED: {basis}" if basis else "VERIFIED"


def json_report(report: dict, **fields) -> dict:
    """A check as --json prints it: states and notes by area, reasons, what was trusted."""
    states = {row["name"]: row["state"] for row in report["states"]}
    notes = {row["name"]: row["note"] for row in report["states"] if row.get("note")}
    return dict(fields, states=states, notes=notes, reasons=report["reasons"], trust=report["trust"],
                verified=report["verified"])


def verify_against_object(text: str, args) -> str:
    """The package checked against an object at a URL, reading only what the package
    needs of it: a range's bytes (one ranged GET), or the whole object streamed through
    the hasher once."""
    from kestrum import objects

    needs = json.loads(_core.delivered_artifact_needs_json(text))
    url = args.artifact
    try:
        if needs["range_start"] is not None:
            fs, path = objects.filesystem(url)
            data = fs.cat_file(path, start=needs["range_start"], end=needs["range_end"])
            measured = {"name": url, "byte_length": len(data)}
        elif needs["all_bytes"]:
            fs, path = objects.filesystem(url)
            data = fs.cat_file(path)
            measured = {"name": url, "byte_length": len(data)}
        else:
            counts = [0, 0]
            with progress_bar(None, 1, lambda: tuple(counts)):
                entry = objects.object_entries([(url, url)],
                                               on_done=lambda b, n: counts.__setitem__(slice(None), [b, n]))[0]
            data = b""
            measured = {"name": url, "byte_length": entry["byte_length"], "content_root": entry["content_hash"]}
    except objects.ObjectError as error:
        raise CannotRun(one_line(str(error))) from None
    except FileNotFoundError:
        raise CannotRun(f"{url}: no such object") from None
    except Exception as error:  # noqa: BLE001 - every store has its own exceptions
        raise CannotRun(f"cannot read {url}: {one_line(str(error))}") from None
    return _core.verify_package_report_measured_json(text, json.dumps(measured), data, args.root,
                                                     trusted_key(args.trust))


def register(command) -> None:
    p = command("verify", "check a delivered file against its package",
                "kestrum verify part-0001.proof.json --artifact part-0001.parquet --root <log root>")
    p.add_argument("package", metavar="PACKAGE")
    p.add_argument("--artifact", metavar="FILE", type=location,
                   help="the delivered file (or the delivered range's bytes), or the "
                   "object at a URL (s3://..., https://...): only the package's range of it is read")
    p.add_argument("--root", metavar="HEX", help="a checkpoint log root you trust (from the publisher, an anchor)")
    p.add_argument("--trust", metavar="KEY", help="or the publisher's key id you pinned (or KEYFILE.pub); the "
                   "package's key hand-overs are followed from it")
    p.add_argument("--json", action="store_true", help="print the report as JSON")
    p.add_argument("--threads", type=threads_count, default=None, metavar="N",
                   help="hashing threads (default: one per core)")
    p.set_defaults(run=command_verify)

    p = command("verify-release", "check a delivered folder against its release: every listed file, and files "
                                  "the release does not list",
                "kestrum verify-release ./survey --release survey-2.release --root <log root>\n"
                "  kestrum verify-release ./survey --release survey-2.release --trust <publisher key id> "
                "--only 'images/*.png'")
    p.add_argument("folder", metavar="DIR", type=location,
                   help="the delivered folder (or a URL fsspec reads: s3://..., https://...)")
    p.add_argument("extra", nargs="?", type=location, help=argparse.SUPPRESS)
    p.add_argument("--release", metavar="RELEASE", type=location, help="the release folder (bundle.json, files.json)")
    p.add_argument("--statement", metavar="FILE", help="or the release's in-toto statement (release.intoto.jsonl), "
                   "with --trust; hand-overs in a handovers.json beside it are followed")
    p.add_argument("--root", metavar="HEX", help="the release's checkpoint log root, from somewhere you trust")
    p.add_argument("--trust", metavar="KEY", help="the publisher's key id (or KEYFILE.pub) that you pinned; the "
                   "release's key hand-overs are followed from it")
    p.add_argument("--only", action="append", metavar="PATTERN",
                   help="check only the files PATTERN selects (a shell pattern over the path, or a folder); "
                        "the rest are neither missing nor extra; may be repeated")
    p.add_argument("--allow-extra", action="store_true", help="files the release does not list are reported, "
                   "not failed")
    p.add_argument("--sha256", action="store_true", help="with --statement: check each file's SHA-256 as well where "
                   "the statement gives both digests")
    p.add_argument("--scheduler", metavar="ADDRESS", help="hash on a Dask cluster whose workers see DIR at the "
                   "same path")
    p.add_argument("--json", action="store_true", help="print the report as JSON")
    p.add_argument("--threads", type=threads_count, default=None, metavar="N",
                   help="hashing threads (default: one per core)")
    p.set_defaults(run=command_verify_release)


# --- a whole delivered folder -------------------------------------------------------------

# Listed files go to a cluster's workers in batches of this many.
CHECK_BATCH = 512
STATE_WIDTH = 12


def trusted_key(value: str | None) -> str | None:
    """A pinned publisher key: its key id (64 hex digits), or a file holding it."""
    return None if value is None else key_id_argument(value, "--trust")


def inside(path: Path | str, folder: str) -> str | None:
    """`path`'s path under `folder`, when it lies there (both on disk or both at URLs)."""
    if is_url(folder) or is_url(str(path)):
        top, at = folder.rstrip("/") + "/", str(path).rstrip("/")
        return at[len(top):] if is_url(folder) and at.startswith(top) and len(at) > len(top) else None
    try:
        return Path(path).resolve().relative_to(Path(folder).resolve()).as_posix()
    except ValueError:
        return None


def checked_elsewhere(args, listing_text: str, threads: int) -> tuple[dict | None, list | None, int, int]:
    """For a folder at a URL, or a check on a Dask cluster: the listed files' checks made
    there, and the folder's paths when it cannot be walked here; with the bytes and files
    to check."""
    entries_text = _core.entries_to_check_json(listing_text, args.only or [])
    entries = json.loads(entries_text)
    total = sum(e["byte_length"] for e in entries)
    if is_url(args.folder):
        from kestrum import objects

        try:
            fs, base = objects.filesystem(args.folder)
            base = base.rstrip("/")
            present = sorted(p[len(base):].lstrip("/") for p, info in fs.find(base, detail=True).items()
                             if info.get("type") == "file")
        except objects.ObjectError as error:
            raise CannotRun(one_line(str(error))) from None
        except Exception as error:  # noqa: BLE001 - every store has its own exceptions
            raise CannotRun(f"cannot list {args.folder}: {one_line(str(error))}") from None
        prefix = args.folder.rstrip("/")
        counts = [0, 0]
        with progress_bar(total, len(entries), lambda: tuple(counts)):
            results = objects.object_entries([(f"{prefix}/{e['source_uri']}", e["source_uri"]) for e in entries],
                                             keep_going=True,
                                             on_done=lambda b, n: counts.__setitem__(slice(None), [b, n]))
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
    if not args.scheduler:
        return None, None, total, len(entries)
    try:
        from distributed import Client, as_completed
    except ImportError:
        raise CannotRun("a check on a cluster needs Dask: pip install 'kestrum[cluster]'") from None
    batches = [entries[at:at + CHECK_BATCH] for at in range(0, len(entries), CHECK_BATCH)]
    checked = {"passed": 0, "problems": []}
    with Client(args.scheduler, timeout=30) as client:
        futures = client.map(_check_batch, [args.folder] * len(batches), [json.dumps(b) for b in batches],
                             num_threads=args.threads, pure=False)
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


def command_verify_release(args) -> int:
    if args.extra:
        raise CannotRun(swapped_arguments(args.folder, args.extra))
    if bool(args.release) == bool(args.statement):
        raise CannotRun("say what to check the folder against: --release RELEASE (the release folder) or "
                        "--statement FILE (its in-toto statement)")
    if args.statement:
        return verify_statement(args)
    if args.sha256:
        raise CannotRun("--sha256 checks against a statement's SHA-256 digests: use it with --statement")
    release_dir = args.release
    # The core reads both strictly when it checks the folder.
    bundle_text = documents.read_text(documents.member(release_dir, documents.BUNDLE_FILE), "bundle")
    listing_text = documents.read_text(documents.member(release_dir, documents.LISTING_FILE), "file listing")
    threads = default_threads(args.threads)
    handovers_path = documents.member(release_dir, documents.HANDOVERS_FILE)
    handovers = documents.read(handovers_path, "key_handovers", "key hand-overs")[2] \
        if documents.exists(handovers_path) else []
    # Release folders in the delivered folder (this one among them) are known by their
    # documents and passed over by the core.
    options = {"trusted_root": args.root, "trusted_key": trusted_key(args.trust), "only": args.only or [],
               "allow_extra": args.allow_extra, "exclude": [], "checked": None, "present": None,
               "handovers": handovers}
    try:
        total, count = None, None
        if is_url(args.folder) or args.scheduler:
            # Files read elsewhere are read only for a release that verified.
            release = json.loads(_core.check_release_json(bundle_text, listing_text, json.dumps(options)))
            if release["verified"]:
                checked, present, total, count = checked_elsewhere(args, listing_text, threads)
                options["checked"], options["present"] = checked, present
            else:
                options["checked"], options["present"] = {"passed": 0, "problems": []}, []
        with progress_bar(total if options["checked"] is None else None, count):
            text = _core.verify_release_folder_json("" if is_url(args.folder) else args.folder, bundle_text,
                                                    listing_text, json.dumps(options), threads)
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        raise CannotRun(one_line(str(error))) from None
    return print_folder_report(json.loads(text), args, "the release")


def swapped_arguments(folder: str, extra: str) -> str:
    """What to say when verify-release is given two folders (the release and the delivered
    folder, in either order)."""
    for candidate in (folder, extra):
        if not is_url(candidate) and (Path(candidate) / documents.BUNDLE_FILE).is_file():
            other = extra if candidate == folder else folder
            return (f"verify-release takes the delivered folder alone; {display(candidate)} is a release: "
                    f"kestrum verify-release {display(other)} --release {display(candidate)}")
    return (f"verify-release takes one folder, the delivered one, and the release with --release RELEASE "
            f"(given: {display(folder)} and {display(extra)})")


def verify_statement(args) -> int:
    """The folder against an in-toto statement signed by the pinned key (or a key the
    line's hand-overs, beside the statement, reach)."""
    if not args.trust:
        raise CannotRun("--statement needs the publisher's key: --trust KEY (a statement carries no log root to pin)")
    if args.root:
        raise CannotRun("--root pins a release's log root: use it with --release")
    if args.scheduler or is_url(args.folder):
        raise CannotRun("--statement checks a local folder on this machine (no URL, no --scheduler)")
    statement = Path(args.statement)
    text = documents.read_text(statement, "in-toto statement")
    handovers_path = statement.parent / documents.HANDOVERS_FILE
    handovers = documents.read(handovers_path, "key_handovers", "key hand-overs")[2] if handovers_path.exists() else []
    options = {"trusted_key": trusted_key(args.trust), "handovers": handovers, "only": args.only or [],
               "allow_extra": args.allow_extra, "exclude": [], "sha256": args.sha256}
    # The statement (and the hand-overs beside it) when they lie in the delivered folder
    # are not extra files; nothing else beside them is passed over for their sake.
    for used in [statement] + ([handovers_path] if handovers else []):
        own = inside(used, args.folder)
        if own:
            options["exclude"].append(own)
    threads = default_threads(args.threads)
    try:
        with progress_bar(None, None):
            report = _core.verify_statement_folder_json(args.folder, text, json.dumps(options), threads)
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        raise CannotRun(one_line(str(error))) from None
    return print_folder_report(json.loads(report), args, "the statement")


def print_folder_report(report: dict, args, against: str) -> int:
    if args.json:
        fields = {k: v for k, v in report.items() if k not in ("states", "reasons", "trust", "verified")}
        out(json.dumps(json_report(report, **fields), ensure_ascii=False) + "\n")
        return EXIT_OK if report["verified"] else EXIT_CHECK_FAILED
    lines = [display(report["subject"]), *table(report)]
    if any(row["name"] == "files_state" and row["state"] != "NotEvaluated" for row in report["states"]):
        lines.append(f"  {report['files_passed']} of {report['files_checked']} files checked match {against} "
                     f"({report['files_listed']} listed)")
    lines += [f"  {finding['state']:<{STATE_WIDTH}} {finding['path']}: {one_line(finding['detail'])}"
              for finding in report["files"]]
    lines += [f"  {'passed over':<{STATE_WIDTH}} {finding['path']}/: {one_line(finding['detail'])}"
              for finding in report["passed_over"]]
    lines.append(verdict(report))
    out("\n".join(lines) + "\n")
    return EXIT_OK if report["verified"] else EXIT_CHECK_FAILED
