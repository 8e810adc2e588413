"""`publish`: a release (and, when asked, its files, their descriptors and outboards)
into a bucket, in a layout that holds every version of a line (or each file at its
path), with the receipts written next to the release; and `fetch`: a release from a
bucket into a folder, each file checked as it arrives."""

from __future__ import annotations

import argparse
from pathlib import Path

from kestrum import buckets
from kestrum.cli.common import EXIT_CHECK_FAILED, EXIT_OK, CannotRun, location, threads_count
from kestrum.cli.terminal import out, progress_bar, warn

TYPE_CHECKING = False
if TYPE_CHECKING:
    from kestrum.cli import Command


def command_publish(args: argparse.Namespace) -> int:
    if not Path(args.release).is_dir():
        raise CannotRun(f"{args.release} is not a release folder")
    if args.files is not None and not Path(args.files).is_dir():
        raise CannotRun(f"--files {args.files} is not a folder")
    if args.ranges and args.files is None:
        raise CannotRun("--ranges publishes the files' outboards: give the files with --files DIR")
    with progress_bar() as bar:
        done = buckets.publish(args.release, args.bucket, files=args.files, ranges=args.ranges, receipts=args.receipts,
                               layout=args.layout, read_back=args.read_back, progress=bar,
                               warn=lambda text: warn(f"kestrum publish: {text}"))
    ranges = f", {done.ranges} descriptors and outboards" if args.ranges else ""
    manifests = f", {done.manifests} C2PA manifests" if done.manifests else ""
    out(f"published        {done.url} ({done.objects} objects: {done.files} files{ranges}{manifests}, "
        f"{done.documents} documents)\n"
        f"layout           {done.layout} ({done.layout_reason})\n"
        f"                 {done.written} written ({done.bytes_written} bytes), {done.present} already there with "
        f"the same bytes\n"
        f"receipts         {done.receipts}\n")
    return EXIT_OK


def command_fetch(args: argparse.Namespace) -> int:
    from kestrum import fetching

    with progress_bar() as bar:
        got = fetching.fetch(args.release, args.folder, only=args.only or (), root=args.root, trust=args.trust,
                             threads=args.threads, progress=bar, warn=lambda text: warn(f"kestrum fetch: {text}"))
    if not got.verified:
        out("\n".join([got.subject, *(f"  - {reason}" for reason in got.reasons),
                        "NOT VERIFIED: nothing was downloaded"]) + "\n")
        return EXIT_CHECK_FAILED
    out(f"{got.subject}\n"
        f"fetched          {got.downloaded} files ({got.bytes} bytes) into {got.folder}/, each checked as it "
        f"arrived; {got.present} already there\n"
        f"VERIFIED: {got.trust}\n")
    return EXIT_OK


def register(command: Command) -> None:
    p = command("publish", "upload a release (and its files) to a bucket, each object checked against what the "
                           "bucket then holds; never overwrites",
                "kestrum publish survey-1.release s3://bucket/survey --files ./survey")
    p.add_argument("release", metavar="RELEASE", help="the release folder")
    p.add_argument("bucket", metavar="URL", type=location,
                   help="s3://BUCKET/PREFIX: files at PREFIX/PATH, the release's documents "
                   "at PREFIX/RELEASE-NAME/")
    p.add_argument("--files", metavar="DIR", help="also upload the released files from DIR (each must be the file "
                   "the release lists)")
    p.add_argument("--ranges", action="store_true", help="also upload each file's content descriptor and Bao outboard "
                   "(1/16 of its size), so that ranges can be delivered from the bucket (kestrum deliver "
                   "s3://.../RELEASE --name PATH --range START:END)")
    p.add_argument("--receipts", metavar="FILE", help="where the receipts go (default: RELEASE.receipts.jsonl beside "
                   "the release folder)")
    p.add_argument("--layout", choices=("objects", "paths"), help="objects: every version of the line under this "
                   "prefix, each file once at PREFIX/objects/ROOT (what a new prefix gets); paths: each file at "
                   "PREFIX/PATH, one version per prefix, or new versions of changed files in a bucket that keeps "
                   "versions (what a prefix published that way keeps)")
    p.add_argument("--read-back", action="store_true", help="read back and hash every object from the bucket, "
                   "also those already there (default: an object the store took with its checksum, or one that "
                   "records the release's root and length, is not read again)")
    p.set_defaults(run=command_publish)

    p = command("fetch", "download a release from a bucket into a folder: the release checked first, each file "
                         "hashed as it arrives and named only when it is the released one",
                "kestrum fetch s3://bucket/survey/survey-2.release ./survey --trust publisher.key.pub\n"
                "  kestrum fetch s3://bucket/survey/survey-2.release ./images --only 'images/*' --root <log root>")
    p.add_argument("release", metavar="RELEASE", type=location, help="the release in the bucket "
                   "(s3://BUCKET/PREFIX/NAME.release)")
    p.add_argument("folder", metavar="DIR", help="the folder to fetch into (made when missing); files already there "
                   "with their listed roots are kept, and none is ever replaced")
    p.add_argument("--only", action="append", metavar="PATTERN", help="fetch only the files PATTERN selects (a shell "
                   "pattern over the path, or a folder); may be repeated")
    p.add_argument("--root", metavar="HEX", help="the release's checkpoint log root, from somewhere you trust")
    p.add_argument("--trust", metavar="KEY", help="the publisher's key id (or KEYFILE.pub) that you pinned; the "
                   "release's key hand-overs are followed from it")
    p.add_argument("--threads", type=threads_count, default=None, metavar="N",
                   help="hashing threads for the files already there (default: one per core)")
    p.set_defaults(run=command_fetch)
