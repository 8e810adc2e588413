"""`hash` (content roots, printed as b3sum prints them) and `describe` (content
descriptors)."""

from __future__ import annotations

import json
import sys

from kestrum import _core
from kestrum.cli.common import (CHUNK_SIZE, EXIT_CANNOT_RUN, EXIT_OK, CannotRun, chunk_size, default_threads,
                                one_line, threads_count)
from kestrum.cli.terminal import display, file_sizes, hash_line, out, progress_bar, warn

# Standard input is hashed in pieces of this size: memory stays the same whatever comes.
STDIN_PIECE = 1 << 20


def hash_stdin(threads: int) -> str:
    hasher = _core.Blake3Hasher(threads)
    buffer = bytearray(STDIN_PIECE)
    view = memoryview(buffer)
    stream = sys.stdin.buffer
    while n := stream.readinto(buffer):
        hasher.update(view[:n])
    return hasher.hexdigest()


def command_hash(args) -> int:
    failed = False
    threads = default_threads(args.threads)
    files = [name for name in args.files if name != "-"]
    with progress_bar(file_sizes(files), len(files)):
        for name in args.files:
            try:
                if name == "-":
                    root = hash_stdin(threads)
                else:
                    root = _core.blake3_hash_file_root(name, CHUNK_SIZE, threads).hex()
            except (OSError, ValueError, TypeError, RuntimeError) as error:
                # As b3sum: name the file, go on with the others, fail at the end.
                warn(f"kestrum hash: {display(name)}: {one_line(str(error))}")
                failed = True
                continue
            if args.json:
                out(json.dumps({"path": name, "content_root_hash": root}) + "\n")
            else:
                out(hash_line(root, name))
    return EXIT_CANNOT_RUN if failed else EXIT_OK


def command_describe(args) -> int:
    with progress_bar(file_sizes([args.file]), 1):
        try:
            text = _core.content_descriptor_json(args.file, args.chunk_size, args.threads, args.artifact_id,
                                                 args.media_type, None)
        except (OSError, ValueError, TypeError, RuntimeError) as error:
            raise CannotRun(f"{display(args.file)}: {one_line(str(error))}") from None
    out(json.dumps(json.loads(text), indent=2, ensure_ascii=False) + "\n")
    return EXIT_OK


def threads_option(p) -> None:
    p.add_argument("--threads", type=threads_count, default=None, metavar="N",
                   help="hashing threads (default: one per core)")


def register(command) -> None:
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
    p.add_argument("--chunk-size", type=chunk_size, default=CHUNK_SIZE)
    threads_option(p)
    p.set_defaults(run=command_describe)
