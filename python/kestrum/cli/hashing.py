"""`hash` (content roots, printed as b3sum prints them) and `describe` (content
descriptors)."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys

from kestrum import hashing
from kestrum.cli.common import EXIT_CANNOT_RUN, EXIT_OK, chunk_size, threads_count
from kestrum.cli.terminal import display, hash_line, out, progress_bar, warn
from kestrum.errors import Error
from kestrum.messages import reason
from kestrum.progress import reporting

TYPE_CHECKING = False
if TYPE_CHECKING:
    from kestrum.cli import Command


def command_hash(args: argparse.Namespace) -> int:
    failed = False
    threads = hashing.default_threads(args.threads)
    files = [name for name in args.files if name != "-"]
    with progress_bar() as bar, reporting(bar, file_sizes(files), len(files)):
        for name in args.files:
            try:
                if name == "-":
                    root = hashing.hash_stream(sys.stdin.buffer, threads=threads)
                else:
                    root = hashing.hash_file(name, threads=threads)
            except (Error, OSError) as error:
                # As b3sum: name the file, go on with the others, fail at the end.
                warn(f"kestrum hash: {error}" if isinstance(error, Error) else
                     f"kestrum hash: {display(name)}: {reason(error)}")
                failed = True
                continue
            if args.json:
                out(json.dumps({"path": name, "content_root_hash": root}) + "\n")
            else:
                out(hash_line(root, name))
    return EXIT_CANNOT_RUN if failed else EXIT_OK


def file_sizes(paths: list[str]) -> int:
    total = 0
    for path in paths:
        with contextlib.suppress(OSError, ValueError):
            total += os.stat(path).st_size
    return total


def command_describe(args: argparse.Namespace) -> int:
    with progress_bar() as progress:
        descriptor = hashing.describe(args.file, artifact_id=args.artifact_id, media_type=args.media_type,
                                      chunk_size=args.chunk_size, threads=args.threads, progress=progress)
    out(json.dumps(descriptor.to_dict(), indent=2, ensure_ascii=False) + "\n")
    return EXIT_OK


def threads_option(p: argparse.ArgumentParser) -> None:
    p.add_argument("--threads", type=threads_count, default=None, metavar="N",
                   help="hashing threads (default: one per core)")


def register(command: Command) -> None:
    p = command("hash", "print the content root (BLAKE3) of each file, like b3sum",
                "kestrum hash survey.parquet tiles/*.tif")
    p.add_argument("files", nargs="+", metavar="FILE", help="files to hash; - reads standard input")
    p.add_argument("--json", action="store_true", help="one JSON record per file")
    threads_option(p)
    p.set_defaults(run=command_hash)

    p = command("describe", "print the content descriptor of a file",
                "kestrum describe survey.parquet --media-type application/vnd.apache.parquet")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--artifact-id", default=None)
    p.add_argument("--media-type", default=None)
    p.add_argument("--chunk-size", type=chunk_size, default=hashing.CHUNK_SIZE)
    threads_option(p)
    p.set_defaults(run=command_describe)
