"""`verify` (a delivered file, or the bytes of a range of it, against its package) and
`verify-release` (a delivered folder against its release or its in-toto statement).
The library decides; this prints its `Check`."""

from __future__ import annotations

import argparse
import json
from pathlib import Path

from kestrum import checks, documents
from kestrum.cli.common import EXIT_CHECK_FAILED, EXIT_OK, CannotRun, location, threads_count
from kestrum.cli.terminal import display, out, progress_bar
from kestrum.locations import is_url
from kestrum.messages import one_line

TYPE_CHECKING = False
if TYPE_CHECKING:
    from kestrum.cli import Command

STATE_WIDTH = 12


def command_verify(args: argparse.Namespace) -> int:
    with progress_bar() as bar:
        check = checks.verify(args.package, args.artifact, root=args.root, trust=args.trust,
                              threads=args.threads, c2pa_anchor=args.c2pa_anchor, c2pa_manifest=args.c2pa_manifest,
                              progress=bar)
    if args.json:
        out(json.dumps(check.to_json(), ensure_ascii=False) + "\n")
    else:
        subject = display(check.subject) + (f" of {display(check.release)}" if check.release else "")
        out("\n".join([subject, *table(check), verdict(check)]) + "\n")
    return EXIT_OK if check.verified else EXIT_CHECK_FAILED


def table(check: checks.Check) -> list[str]:
    """The rows of a check (an area not evaluated says why) and its reasons."""
    lines = [f"  {area.name:<16} {(area.note or 'not evaluated') if area.state == 'NotEvaluated' else area.state}"
             for area in check.areas]
    return lines + [f"  - {one_line(reason)}" for reason in check.reasons]


def verdict(check: checks.Check) -> str:
    """The last line: VERIFIED and what it rests on, or NOT VERIFIED."""
    if not check.verified:
        return "NOT VERIFIED"
    return f"VERIFIED: {check.trust.text}" if check.trust.text else "VERIFIED"


def command_verify_release(args: argparse.Namespace) -> int:
    if args.extra:
        raise CannotRun(swapped_arguments(args.folder, args.extra))
    if bool(args.release) == bool(args.statement):
        raise CannotRun("say what to check the folder against: --release RELEASE (the release folder) or "
                        "--statement FILE (its in-toto statement)")
    if args.statement:
        if args.c2pa_anchor:
            raise CannotRun("--c2pa-anchor checks the Content Credentials a release commits to: use it with --release")
        if not args.trust:
            raise CannotRun("--statement needs the publisher's key: --trust KEY (a statement carries no log root to "
                            "pin)")
        if args.root:
            raise CannotRun("--root pins a release's log root: use it with --release")
        if args.scheduler or is_url(args.folder):
            raise CannotRun("--statement checks a local folder on this machine (no URL, no --scheduler)")
        with progress_bar() as bar:
            check = checks.verify_statement(args.folder, args.statement, trust=args.trust,
                                            only=args.only or (), allow_extra=args.allow_extra, sha256=args.sha256,
                                            threads=args.threads, progress=bar)
        return print_folder_report(check, args, "the statement")
    if args.sha256:
        raise CannotRun("--sha256 checks against a statement's SHA-256 digests: use it with --statement")
    with progress_bar() as bar:
        check = checks.verify_release(args.folder, args.release, root=args.root, trust=args.trust,
                                      only=args.only or (), allow_extra=args.allow_extra, scheduler=args.scheduler,
                                      threads=args.threads, c2pa_anchor=args.c2pa_anchor, progress=bar)
    return print_folder_report(check, args, "the release")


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


def print_folder_report(check: checks.Check, args: argparse.Namespace, against: str) -> int:
    if args.json:
        out(json.dumps(check.to_json(), ensure_ascii=False) + "\n")
        return EXIT_OK if check.verified else EXIT_CHECK_FAILED
    lines = [display(check.subject), *table(check)]
    files = check.area("files")
    if files is not None and files.state != "NotEvaluated":
        lines.append(f"  {check.files_passed} of {check.files_checked} files checked match {against} "
                     f"({check.files_listed} listed)")
    lines += [f"  {finding.state:<{STATE_WIDTH}} {finding.path}: {one_line(finding.detail)}"
              for finding in check.findings]
    lines += [f"  {'passed over':<{STATE_WIDTH}} {finding.path}/: {one_line(finding.detail)}"
              for finding in check.passed_over]
    lines.append(verdict(check))
    out("\n".join(lines) + "\n")
    return EXIT_OK if check.verified else EXIT_CHECK_FAILED


def c2pa_anchor_option(p: argparse.ArgumentParser, whose: str) -> None:
    p.add_argument("--c2pa-anchor", metavar="ROOT.pem", help=f"also check {whose} Content Credentials: its C2PA "
                   "manifest must be the one the release commits to and the C2PA SDK must find it Trusted with this "
                   "root certificate as its only anchor (no network; needs pip install 'kestrum[c2pa]')")


def register(command: Command) -> None:
    p = command("verify", "check a delivered file against its package",
                "kestrum verify part-0001.proof.json --artifact part-0001.parquet --root <log root>")
    p.add_argument("package", metavar="PACKAGE")
    p.add_argument("--artifact", metavar="FILE", type=location,
                   help="the delivered file (or the delivered range's bytes), or the "
                   "object at a URL (s3://..., https://...): only the package's range of it is read")
    p.add_argument("--root", metavar="HEX", help="a checkpoint log root you trust (from the publisher, an anchor)")
    p.add_argument("--trust", metavar="KEY", help="or the publisher's key id you pinned (or KEYFILE.pub); the "
                   "package's key hand-overs are followed from it")
    c2pa_anchor_option(p, "the file's")
    p.add_argument("--c2pa-manifest", metavar="FILE", help="with --c2pa-anchor: the file's sidecar C2PA manifest "
                   "(default: FILE.c2pa beside --artifact)")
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
    c2pa_anchor_option(p, "every checked file's")
    p.add_argument("--json", action="store_true", help="print the report as JSON")
    p.add_argument("--threads", type=threads_count, default=None, metavar="N",
                   help="hashing threads (default: one per core)")
    p.set_defaults(run=command_verify_release)
