"""`release` (a folder, or files at a URL, hashed and signed into a release folder) and
`deliver` (the package of one file, or of part of it, for a customer)."""

from __future__ import annotations

import argparse

from kestrum.cli.common import EXIT_OK, CannotRun, byte_range, location, threads_count
from kestrum.cli.keys import KEY_ENVIRONMENT, passphrase, passphrase_option, signing_key
from kestrum.cli.terminal import display, out, progress_bar, warn
from kestrum.documents import STATEMENT_FILE
from kestrum.locations import is_url

TYPE_CHECKING = False
if TYPE_CHECKING:
    from kestrum.cli import Command


def tell(text: str) -> None:
    """A warning of the release, as the command says it."""
    warn(f"kestrum: {text}" if text.startswith("skipping ") else f"kestrum release: {text}")


def command_release(args: argparse.Namespace) -> int:
    from kestrum import releases

    if args.handover and not args.previous:
        raise CannotRun("--handover continues a release line: give the release it continues with --previous")
    with progress_bar() as bar:
        made = releases.release(args.folder, dataset=args.dataset, version=args.version, key=signing_key(args.key, passphrase(args)),
                                out=args.out, previous=args.previous, handover=args.handover, signer=args.signer,
                                issued_at=args.issued_at, sha256=args.sha256, rehash=args.rehash,
                                threads=args.threads, scheduler=args.scheduler, c2pa=args.c2pa,
                                c2pa_source_type=args.c2pa_source_type, progress=bar, warn=tell)
    out(f"{made.summary}written to       {made.path}/\n")
    return EXIT_OK


def command_deliver(args: argparse.Namespace) -> int:
    from kestrum import delivery

    if args.all or args.only:
        if args.file or args.name or args.range or args.out:
            raise CannotRun("--all and --only write one package per file into --out-dir; FILE, --name, --range "
                            "and --out are for one file")
        if not args.out_dir:
            raise CannotRun("--all and --only write into a new folder: pass --out-dir FOLDER")
        written = delivery.deliver_all(args.release, args.out_dir, only=args.only or ())
        out(f"{written.count} packages written to {written.folder}/\n")
        return EXIT_OK
    if not args.out:
        raise CannotRun("name the package to write with --out PACKAGE (or deliver many files with --all or "
                        "--only PATTERN and --out-dir FOLDER)")
    if args.file is None and args.name is None:
        raise CannotRun("name the file to deliver: FILE, or its path in the release with --name PATH")
    if is_url(args.release):
        if args.file is not None:
            raise CannotRun("a release in a bucket delivers the object beside it: name it with --name PATH, not FILE")
    elif args.range and args.file is None:
        raise CannotRun("--range needs the file's bytes: pass FILE")
    with progress_bar() as bar:
        package = delivery.deliver(args.release, args.file, out=args.out, name=args.name, range=args.range,
                                   outboard=args.outboard, threads=args.threads, progress=bar)
    what = f"{package.file_size} bytes"
    if package.range:
        start, end = package.range
        what = f"bytes {start} to {end} of {package.file_size}, proof {package.proof_bytes} bytes"
    out(f"{display(package.name)}: {what}, content root {package.content_root}\n"
        f"package written to {package.path} ({package.size} bytes)\n")
    return EXIT_OK


def register(command: Command) -> None:
    def threads_option(p: argparse.ArgumentParser) -> None:
        p.add_argument("--threads", type=threads_count, default=None, metavar="N",
                       help="hashing threads (default: one per core)")

    p = command("release", "hash every file of a folder and sign the release bundle",
                "kestrum release ./survey --dataset survey --version 2 --key publisher.key "
                "--previous survey-1.release")
    p.add_argument("folder", metavar="DIR", type=location)
    p.add_argument("--dataset", required=True, metavar="ID")
    p.add_argument("--version", required=True, metavar="V")
    p.add_argument("--key", metavar="KEYFILE|URI", help=f"signing key: a key file, or the pkcs11: URI of a key on a "
                   f"token (or set {KEY_ENVIRONMENT})")
    passphrase_option(p, "of an encrypted --key")
    p.add_argument("--previous", metavar="RELEASE", help="the release this one continues")
    p.add_argument("--signer", help="signer id (default: the key id)")
    p.add_argument("--out", metavar="RELEASE", help="folder to write (default: ID-V.release)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="hash on a Dask cluster (tcp://host:8786); its workers must see DIR at the same path, "
                        "or DIR is a URL they can read (s3://..., https://...)")
    p.add_argument("--issued-at", metavar="TIME", help="the release time, RFC 3339 (default: now); the same "
                   "files, key and time give the same bundle bytes")
    p.add_argument("--rehash", action="store_true", help="hash every file, also those the previous release's file "
                   "state vouches for")
    p.add_argument("--handover", metavar="FILE", help="the hand-over (kestrum handover) from the previous release's "
                   "key to this one")
    p.add_argument("--sha256", action="store_true", help="also give every file's SHA-256 (from the same read) in the "
                   f"release's in-toto statement ({STATEMENT_FILE}), for tools that know no BLAKE3")
    p.add_argument("--c2pa", metavar="CHAIN", help="give every file Content Credentials: a sidecar C2PA manifest "
                   "(c2pa/PATH.c2pa in the release) signed by --key, whose certificate CHAIN is (kestrum credentials "
                   "issue); implies --sha256; needs pip install 'kestrum[c2pa]'")
    p.add_argument("--c2pa-source-type", metavar="URI", help="with --c2pa: the IPTC digital source type of files that "
                   "carry no manifest of their own (default: "
                   "http://cv.iptc.org/newscodes/digitalsourcetype/digitalCreation)")
    threads_option(p)
    p.set_defaults(run=command_release)

    p = command("deliver", "cut the proof package of one file of a release (a few KiB, whatever the release's size), "
                           "or of many",
                "kestrum deliver survey-2.release survey/part-0001.parquet --out part-0001.proof.json "
                "[--range 1048576:2097152]\n  kestrum deliver survey-2.release --name part-0001.parquet --out "
                "part-0001.proof.json\n  kestrum deliver survey-2.release --only 'images/*.png' --out-dir proofs")
    p.add_argument("release", metavar="RELEASE", type=location)
    p.add_argument("file", metavar="FILE", nargs="?", help="the file (found in the release by its content)")
    p.add_argument("--out", metavar="PACKAGE")
    p.add_argument("--name", help="the file's path in the release (with FILE: when several files have its content)")
    p.add_argument("--all", action="store_true", help="a package for every file of the release, into --out-dir")
    p.add_argument("--only", action="append", metavar="PATTERN",
                   help="packages for the files PATTERN selects (a shell pattern over the path, or a folder), "
                        "into --out-dir; may be repeated")
    p.add_argument("--out-dir", metavar="FOLDER", help="the new folder that --all and --only write")
    p.add_argument("--range", type=byte_range, metavar="START:END",
                   help="deliver only bytes START to END (a few KiB of proof; the customer needs only those bytes)")
    p.add_argument("--outboard", metavar="FILE",
                   help="the file's Bao outboard, for --range (default: computed into TMPDIR, 1/16 of the file)")
    threads_option(p)
    p.set_defaults(run=command_deliver)
