"""`publish`: a release (and, when asked, its files, their descriptors and outboards)
into a bucket, each object checked against what the bucket then holds, with the
receipts written next to the release."""

from __future__ import annotations

import argparse
from pathlib import Path

from kestrum import buckets
from kestrum.cli.common import EXIT_OK, CannotRun, location
from kestrum.cli.terminal import out, progress_bar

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
                               progress=bar)
    ranges = f", {done.ranges} descriptors and outboards" if args.ranges else ""
    manifests = f", {done.manifests} C2PA manifests" if done.manifests else ""
    out(f"published        {done.url} ({done.objects} objects: {done.files} files{ranges}{manifests}, "
        f"{done.documents} documents)\n"
        f"                 {done.written} written, {done.present} already there with the same bytes\n"
        f"receipts         {done.receipts}\n")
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
    p.set_defaults(run=command_publish)
