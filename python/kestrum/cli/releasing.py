"""`release` (a folder, or files at a URL, hashed and signed into a release folder) and
`deliver` (the package of one file, or of part of it, for a customer)."""

from __future__ import annotations

import json
import os
from pathlib import Path

from kestrum import _core
from kestrum.locations import is_url, local_path
from kestrum.cli import documents, outputs
from kestrum.cli.common import (CHUNK_SIZE, EXIT_OK, CannotRun, byte_range, default_threads, location,
                                now_rfc3339, one_line, threads_count)
from kestrum.cli.keys import KEY_ENVIRONMENT, signing_key
from kestrum.cli.terminal import display, out, progress_bar, warn

BUNDLE_FILE = documents.BUNDLE_FILE
LISTING_FILE = documents.LISTING_FILE
SUMMARY_FILE = "summary.txt"
STATEMENT_FILE = documents.STATEMENT_FILE


def folder_name(folder: str) -> str:
    """The name of the folder released (its real name: `release .` names the folder)."""
    from kestrum import release

    if release.is_url(folder):
        parts = [p for p in folder.split("://", 1)[1].split("/") if p]
        return parts[-1] if parts else folder
    resolved = Path(release.local_path(folder)).resolve()
    return resolved.name or str(resolved)


def build(entries, args, key, issued_at, prior, origin_label, walk=None, line=None):
    from kestrum import release

    try:
        return release.build_release(entries, args.dataset, args.version, key, issued_at=issued_at,
                                     prior_bundle=prior, signer_id=args.signer, origin_label=origin_label,
                                     walk=walk, key_line=line)
    except (ValueError, TypeError, RuntimeError) as error:
        raise CannotRun(f"cannot release: {one_line(str(error))}") from None


def previous_release(path: str):
    """The documents of the release a new one continues (its file state and key
    hand-overs when it has them); the bundle is read strictly here, the rest by the core
    when it uses them."""
    from kestrum import release

    folder = Path(path)
    bundle = documents.read(folder / BUNDLE_FILE, "bundle", "previous bundle")[0]
    listing = documents.read_text(folder / LISTING_FILE, "previous file listing")
    optional = {}
    for name, what in ((documents.STATE_FILE, "previous file state"), (documents.HANDOVERS_FILE, "key hand-overs")):
        optional[name] = documents.read_text(folder / name, what) if (folder / name).exists() else None
    return release.PreviousRelease(bundle, listing, optional[documents.STATE_FILE],
                                   optional[documents.HANDOVERS_FILE])


def key_line(args, previous, key: str, issued_at: str, handover: dict | None) -> dict | None:
    """The hand-overs the new release carries and the keys its bundle trusts: the previous
    release's line, with the hand-over given by --handover."""
    if previous is None:
        if handover:
            raise CannotRun("--handover continues a release line: give the release it continues with --previous")
        return None
    handovers = json.loads(previous.handovers) if previous.handovers else []
    if handover:
        handovers.append(handover)
    try:
        return json.loads(_core.key_line_json(previous.bundle, json.dumps(handovers), key, args.dataset, args.version,
                                              issued_at))
    except (ValueError, TypeError) as error:
        raise CannotRun(one_line(str(error))) from None


def reusable(args, previous):
    """The previous release whose roots the new one may reuse (none with --rehash)."""
    reuse = previous if previous and not args.rehash else None
    if reuse and not reuse.state:
        warn(f"kestrum release: {args.previous} has no file state (an earlier version made it): every file is hashed")
    return reuse


def release_entries(args, previous):
    """The entries of files listed here and hashed on a Dask cluster, or read from a URL
    (with the walk that found them, reusing the previous release's roots where the
    objects' metadata vouch for them)."""
    from kestrum import release

    if args.scheduler:
        try:
            from distributed import Client
        except ImportError:
            raise CannotRun("a release on a cluster needs Dask: pip install 'kestrum[cluster]'") from None
        files = release.release_files(args.folder)
        counts = [0, 0]
        total = sum(f.size for f in files)
        with Client(args.scheduler, timeout=30) as client, progress_bar(total, len(files), lambda: tuple(counts)):
            return release.hash_entries(files, client=client, num_threads=args.threads, sha256=args.sha256,
                                        on_done=lambda b, n: counts.__setitem__(slice(None), [b, n])), None
    counts = [0, 0]
    with progress_bar(None, None, lambda: tuple(counts)):
        walk = release.walk_objects(args.folder, previous=reusable(args, previous), sha256=args.sha256,
                                    on_done=lambda b, n: counts.__setitem__(slice(None), [b, n]))
    return walk.entries, walk


def command_release(args) -> int:
    # Everything that can fail without hashing fails first: the key, the output, the
    # previous release and the key line, and the bundle's own checks (made on a stand-in
    # entry).
    from kestrum import release

    key = signing_key(args.key)
    out_path = Path(args.out or f"{args.dataset}-{args.version}.release")
    outputs.check_new(out_path)
    previous = previous_release(args.previous) if args.previous else None
    prior = previous.bundle if previous else None
    handover = documents.read(args.handover, "key_handover", "key hand-over")[2] if args.handover else None
    issued_at = args.issued_at or now_rfc3339(at_least=handover["handed_over_at"] if handover else None)
    line = key_line(args, previous, key, issued_at, handover)
    origin_label = f"kestrum release of {folder_name(args.folder)}"
    stand_in = {"source_uri": "x", "content_hash": "0" * 64, "byte_length": 0, "observed_mtime": None}
    build([stand_in], args, key, issued_at, prior, origin_label, line=line)

    handovers = None
    if line and line["handovers"]:
        handovers = json.dumps(line["handovers"], separators=(",", ":"), ensure_ascii=False)
    with outputs.NewFolder(out_path) as folder:
        if args.scheduler or is_url(args.folder):
            made = release_elsewhere(args, previous, key, issued_at, prior, origin_label, line, folder)
        else:
            made = release_here(args, previous, key, release.release_request(
                args.dataset, args.version, issued_at, args.signer, origin_label, line), folder)
        summary = summary_text(args, key, made)
        folder.write(SUMMARY_FILE, summary)
        if handovers:
            folder.write(documents.HANDOVERS_FILE, handovers)
        folder.commit()
    for left in outputs.leftovers(out_path):
        warn(f"kestrum release: {left} is left from an interrupted release; remove it")
    out(summary + f"written to       {out_path}/\n")
    return EXIT_OK


def release_here(args, previous, key: str, request: str, folder: outputs.NewFolder) -> dict:
    """A local folder, in one pass in the core: walked, hashed (reusing the previous
    release's roots where the files' metadata vouch for them), and its documents written
    into the new release folder; what it did, as the core reports it."""
    reuse = reusable(args, previous)
    listing, state = (reuse.listing, reuse.state) if reuse and reuse.state else (None, None)
    try:
        with progress_bar(None, None):
            text = _core.release_folder_json(local_path(args.folder), str(folder.partial), request, key,
                                             default_threads(args.threads), previous.bundle if previous else None,
                                             listing, state, args.sha256)
    except (OSError, ValueError, TypeError, RuntimeError) as error:
        # Named as the user knows it: the hidden folder is gone with the failure.
        raise CannotRun(f"cannot release: {one_line(str(error))}".replace(str(folder.partial), str(folder.path))) \
            from None
    made = json.loads(text)
    for skipped in made["skipped"]:
        warn(f"kestrum: skipping {skipped['kind']} {skipped['path']}")
    return made


def release_elsewhere(args, previous, key, issued_at, prior, origin_label, line, folder: outputs.NewFolder) -> dict:
    """Files at a URL, or hashed on a Dask cluster: their entries are gathered here and
    the documents made from them; what was done, as release_here reports it."""
    entries, walk = release_entries(args, previous)
    made = build(entries, args, key, issued_at, prior, origin_label, walk=walk, line=line)
    folder.write(LISTING_FILE, made.listing)
    folder.write(BUNDLE_FILE, made.bundle)
    if made.state:
        folder.write(documents.STATE_FILE, made.state)
    if made.statement:
        folder.write(STATEMENT_FILE, made.statement)
    bundle = json.loads(made.bundle)
    total = sum(e["byte_length"] for e in entries)
    return {"files": len(entries), "bytes": total,
            "hashed_bytes": walk.hashed_bytes if walk else total, "reused_files": walk.reused_files if walk else 0,
            "source_root_hash": bundle["transform_envelope"]["source_root_hash"],
            "checkpoint_manifest_ref": bundle["checkpoint_manifest_ref"],
            "checkpoint_log_root_hash": bundle["checkpoint_manifest"]["checkpoint_log_root_hash"],
            "prior_checkpoint_ref": bundle["checkpoint_manifest"]["prior_checkpoint_ref"],
            "report_rows": made.report_rows, "statement": made.statement is not None}


def summary_text(args, key: str, made: dict) -> str:
    """The release's summary.txt (also what the command prints)."""
    rows = made["report_rows"]
    passed = [row["name"][:-6] for row in rows if row["state"] == "Passed"]
    states = ", ".join(passed) + " passed" if passed else "nothing passed"
    states += "".join(f"; {row['name'][:-6]} {row['state'].lower()}" for row in rows if row["state"] == "Failed")
    states += "".join(f"; {row['name'][:-6]} {row['note']}" for row in rows if row["state"] == "NotEvaluated")
    digests = "blake3 and sha256" if args.sha256 else "blake3"
    return (f"dataset          {args.dataset} {args.version}\n"
            f"files            {made['files']} ({made['bytes']} bytes)\n"
            f"hashed           {made['hashed_bytes']} bytes; {made['reused_files']} files unchanged, reused\n"
            f"source root      {made['source_root_hash']}\n"
            f"checkpoint       {made['checkpoint_manifest_ref']}\n"
            f"log root         {made['checkpoint_log_root_hash']}\n"
            f"signed by        {_core.key_id_from_signing_key_hex(key)}\n"
            f"continues        {made['prior_checkpoint_ref'] or '(first release)'}\n"
            f"report           {states}\n"
            + (f"statement        {STATEMENT_FILE} (in-toto, {made['files']} subjects, {digests})\n"
               if made["statement"] else "statement        none: a release of no files has no subject to state\n"))


# --- deliver ----------------------------------------------------------------------------


def find_entry(entries: list[dict], file: Path, name: str | None, root: str, size: int) -> dict:
    """The listing entry `file` is delivered as: the one named, which must have the
    file's content, or the one with its content."""
    if name is not None:
        entry = next((e for e in entries if e["source_uri"] == name), None)
        if entry is None:
            raise CannotRun(f"the release holds no file named {display(name)}")
        if (entry["content_hash"], entry["byte_length"]) != (root, size):
            raise CannotRun(f"{display(str(file))} is not {display(name)} of the release: its content root is {root} "
                            f"({size} bytes), the release lists {entry['content_hash']} "
                            f"({entry['byte_length']} bytes)")
        return entry
    matches = [e for e in entries if e["content_hash"] == root and e["byte_length"] == size]
    if not matches:
        raise CannotRun(f"{display(str(file))} is not a file of this release (no file has its content root {root})")
    parts = file.resolve().as_posix()
    named = [e for e in matches if parts.endswith("/" + e["source_uri"])]
    if len(matches) > 1 and len(named) != 1:
        raise CannotRun(f"{len(matches)} files of the release have the content of {display(str(file))}; "
                        f"name one with --name")
    return named[0] if len(matches) > 1 else matches[0]


def release_handovers(folder: Path) -> str | None:
    """The key hand-overs a release folder carries (its packages carry them on)."""
    path = folder / documents.HANDOVERS_FILE
    return documents.read(path, "key_handovers", "key hand-overs")[0] if path.exists() else None


def command_deliver(args) -> int:
    if args.all or args.only:
        if args.file or args.name or args.range or args.out:
            raise CannotRun("--all and --only write one package per file into --out-dir; FILE, --name, --range "
                            "and --out are for one file")
        return deliver_many(args)
    if not args.out:
        raise CannotRun("name the package to write with --out PACKAGE (or deliver many files with --all or "
                        "--only PATTERN and --out-dir FOLDER)")
    if args.file is None and args.name is None:
        raise CannotRun("name the file to deliver: FILE, or its path in the release with --name PATH")
    if args.range and args.file is None and not is_url(args.release):
        raise CannotRun("--range needs the file's bytes: pass FILE")
    out_path = Path(args.out)
    outputs.check_new(out_path)
    if is_url(args.release):
        from kestrum.cli import buckets

        return buckets.deliver_from_bucket(args, out_path)
    folder = Path(args.release)
    bundle_text = documents.read(folder / BUNDLE_FILE, "bundle", "bundle")[0]
    listing_text, _, listing = documents.read(folder / LISTING_FILE, "file_listing", "file listing")
    handovers = release_handovers(folder)
    threads = default_threads(args.threads)
    if args.file is None:
        # The package proves the entry; the customer's file is checked against it.
        entry = next((e for e in listing["source_files"] if e["source_uri"] == args.name), None)
        if entry is None:
            raise CannotRun(f"the release holds no file named {display(args.name)}")
    else:
        file = Path(args.file)
        try:
            size = os.stat(file).st_size
            if args.range and args.range[1] > size:
                raise CannotRun(f"the range {args.range[0]}:{args.range[1]} ends past the {size} bytes of "
                                f"{display(str(file))}")
            with progress_bar(size, 1):
                root = _core.blake3_hash_file_root(str(file), CHUNK_SIZE, threads).hex()
            size = os.stat(file).st_size
        except (OSError, ValueError, RuntimeError) as error:
            reason = one_line(str(getattr(error, "strerror", None) or error))
            raise CannotRun(f"{display(str(file))}: {reason}") from None
        entry = find_entry(listing["source_files"], file, args.name, root, size)
    range_proof = None
    what = f"{entry['byte_length']} bytes"
    if args.range:
        # Part of the file: a Bao proof of the range against the file's content root,
        # which the listing holds; the customer needs only the range's bytes.
        start, end = args.range
        try:
            with progress_bar(2 * size, 2):
                descriptor = _core.content_descriptor_json(str(file), CHUNK_SIZE, threads,
                                                           Path(entry["source_uri"]).name, None, None)
                range_proof = _core.bao_range_proof_package_json(descriptor, str(file), start, end, args.outboard,
                                                                 threads)
        except (OSError, ValueError, RuntimeError) as error:
            raise CannotRun(one_line(str(error))) from None
        proof_bytes = len(json.loads(range_proof)["content_proof_bytes"])
        what = f"bytes {start} to {end} of {entry['byte_length']}, proof {proof_bytes} bytes"
    return write_package(out_path, bundle_text, listing_text, entry, range_proof, handovers, what)


def write_package(out_path: Path, bundle_text: str, listing_text: str, entry: dict, range_proof: str | None,
                  handovers: str | None, what: str) -> int:
    """Writes the package of the listed file `entry` (or of its range) and says so."""
    try:
        package = _core.release_file_package_json(bundle_text, listing_text, entry["source_uri"], range_proof,
                                                  handovers)
    except (ValueError, TypeError, RuntimeError, OSError) as error:
        raise CannotRun(f"cannot build the package: {one_line(str(error))}") from None
    outputs.write_new(out_path, package + "\n")
    out(f"{display(entry['source_uri'])}: {what}, content root {entry['content_hash']}\n"
        f"package written to {out_path} ({len(package) + 1} bytes)\n")
    return EXIT_OK


def deliver_many(args) -> int:
    """One package per selected file of the release, into a new folder that appears
    whole: FOLDER/PATH.proof.json for each file's PATH in the release."""
    if not args.out_dir:
        raise CannotRun("--all and --only write into a new folder: pass --out-dir FOLDER")
    out_dir = Path(args.out_dir)
    outputs.check_new(out_dir)
    folder = Path(args.release)
    bundle_text = documents.read(folder / BUNDLE_FILE, "bundle", "bundle")[0]
    listing_text = documents.read(folder / LISTING_FILE, "file_listing", "file listing")[0]
    handovers = release_handovers(folder)
    try:
        selected = [e["source_uri"] for e in json.loads(_core.entries_to_check_json(listing_text, args.only or []))]
    except (ValueError, TypeError) as error:
        raise CannotRun(one_line(str(error))) from None
    if not selected:
        # Each pattern selected a listed file (the core refuses one that selects none), so
        # those files have paths no package may name; or the release has no file at all.
        raise CannotRun("the release has no file that can be delivered" if not args.only else
                        f"the files of the release that {' or '.join(display(p) for p in args.only)} selects have "
                        f"paths no package may name")
    with outputs.NewFolder(out_dir) as target:
        try:
            written = _core.write_release_file_packages(bundle_text, listing_text, selected, str(target.partial),
                                                        handovers)
        except (ValueError, TypeError, RuntimeError, OSError) as error:
            raise CannotRun(f"cannot build the packages: {one_line(str(error))}") from None
        target.commit()
    out(f"{written} packages written to {out_dir}/\n")
    return EXIT_OK


def register(command) -> None:
    def threads_option(p) -> None:
        p.add_argument("--threads", type=threads_count, default=None, metavar="N",
                       help="hashing threads (default: one per core)")

    p = command("release", "hash every file of a folder and sign the release bundle",
                "kestrum release ./survey --dataset survey --version 2 --key publisher.key "
                "--previous survey-1.release")
    p.add_argument("folder", metavar="DIR", type=location)
    p.add_argument("--dataset", required=True, metavar="ID")
    p.add_argument("--version", required=True, metavar="V")
    p.add_argument("--key", metavar="KEYFILE", help=f"signing key file (or set {KEY_ENVIRONMENT})")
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
