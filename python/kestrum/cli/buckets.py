"""Releases in buckets: `kestrum publish` puts a release (and, when asked, its files,
their descriptors and outboards) into a bucket, each object checked against what the
bucket then holds, with the receipts written next to the release; `kestrum deliver` cuts
a file's package, or a range's, from a release published there."""

from __future__ import annotations

import json
import tempfile
from pathlib import Path

from kestrum.cli import documents, outputs
from kestrum.cli.common import EXIT_OK, CannotRun, location, one_line
from kestrum.cli.terminal import display, out, progress_bar


def receipts_path(args) -> Path:
    if args.receipts:
        return Path(args.receipts)
    release = Path(args.release).resolve()
    return release.parent / f"{release.name}.receipts.jsonl"


def command_publish(args) -> int:
    from kestrum import publish, release

    folder = Path(args.release)
    if not folder.is_dir():
        raise CannotRun(f"{folder} is not a release folder")
    texts = {}
    for name, kind, what in ((documents.BUNDLE_FILE, "bundle", "bundle"),
                             (documents.LISTING_FILE, "file_listing", "file listing"),
                             (documents.HANDOVERS_FILE, "key_handovers", "key hand-overs"),
                             (documents.STATEMENT_FILE, None, "in-toto statement")):
        path = folder / name
        if name in (documents.HANDOVERS_FILE, documents.STATEMENT_FILE) and not path.exists():
            continue
        # Published as they are, once the core's strict reader has read them.
        texts[name] = documents.read(path, kind, what)[0] if kind else documents.read_text(path, what)
    entries = release.entries_of(texts[documents.LISTING_FILE])
    if args.files is not None and not Path(args.files).is_dir():
        raise CannotRun(f"--files {args.files} is not a folder")
    if args.ranges and args.files is None:
        raise CannotRun("--ranges publishes the files' outboards: give the files with --files DIR")
    with tempfile.TemporaryDirectory(prefix="kestrum-outboards-") as scratch:
        try:
            with progress_bar(None, None):
                adaptor, uploads = publish.plan(folder.resolve().name, {n: t.encode() for n, t in texts.items()},
                                                entries, args.bucket, args.files, scratch if args.ranges else None)
        except publish.PublishError as error:
            raise CannotRun(one_line(str(error))) from None
        return publish_all(args, adaptor, uploads)


def publish_all(args, adaptor, uploads) -> int:
    from kestrum import publish

    # The receipts are known before anything is sent (keys, roots, lengths and types are
    # the release's): an existing receipts file must hold exactly them.
    expected = "".join(adaptor.receipt_json(u.key, u.root, u.size, u.content_type) + "\n" for u in uploads)
    target = receipts_path(args)
    if target.exists():
        if documents.read_text(target, "receipts") != expected:
            raise CannotRun(f"{target} holds the receipts of another publish; give --receipts FILE")
    else:
        outputs.check_new(target)

    counts = [0, 0]
    try:
        with progress_bar(sum(u.size for u in uploads), len(uploads), lambda: tuple(counts)):
            receipts, present = publish.publish(adaptor, uploads,
                                                on_done=lambda b, n: counts.__setitem__(slice(None), [b, n]))
    except publish.PublishError as error:
        raise CannotRun(one_line(str(error))) from None
    written = "".join(r + "\n" for r in receipts)
    if written != expected:  # every receipt was made from what was read back
        raise CannotRun("the bucket's objects do not match the release's receipts")
    if not target.exists():
        outputs.write_new(target, written)
    files = sum(1 for u in uploads if u.folder is not None and u.folder == args.files)
    documents_count = sum(1 for u in uploads if u.in_order)
    ranges = f", {len(uploads) - files - documents_count} descriptors and outboards" if args.ranges else ""
    out(f"published        {args.bucket} ({len(uploads)} objects: {files} files{ranges}, {documents_count} "
        f"documents)\n"
        f"                 {len(uploads) - present} written, {present} already there with the same bytes\n"
        f"receipts         {target}\n")
    return EXIT_OK


def deliver_from_bucket(args, out_path: Path) -> int:
    """The package of the file --name of a release published in a bucket: the file is the
    object beside the release (PREFIX/PATH). With --range, the proof is cut from the
    published descriptor and outboard, reading only the range's chunks and the outboard's
    parents on its way (ranged GETs)."""
    from kestrum import _core, objects, publish

    if args.file is not None:
        raise CannotRun("a release in a bucket delivers the object beside it: name it with --name PATH, not FILE")
    if args.name is None:
        raise CannotRun("name the file to deliver with --name PATH (its path in the release)")
    release_url = args.release.rstrip("/")
    bundle_text = documents.read(documents.member(release_url, documents.BUNDLE_FILE), "bundle", "bundle")[0]
    listing_text, _, listing = documents.read(documents.member(release_url, documents.LISTING_FILE), "file_listing",
                                              "file listing")
    handovers_url = documents.member(release_url, documents.HANDOVERS_FILE)
    handovers = documents.read(handovers_url, "key_handovers", "key hand-overs")[0] \
        if documents.exists(handovers_url) else None
    entry = next((e for e in listing["source_files"] if e["source_uri"] == args.name), None)
    if entry is None:
        raise CannotRun(f"the release holds no file named {display(args.name)}")
    range_proof = None
    what = f"{entry['byte_length']} bytes"
    if args.range:
        start, end = args.range
        if end > entry["byte_length"]:
            raise CannotRun(f"the range {start}:{end} ends past the {entry['byte_length']} bytes of {args.name}")
        descriptor_url = publish.range_document(release_url, args.name, publish.DESCRIPTOR_SUFFIX)
        descriptor = documents.read_text(descriptor_url, "content descriptor")
        object_url = f"{release_url.rsplit('/', 1)[0]}/{args.name}"
        outboard_url = publish.range_document(release_url, args.name, publish.OUTBOARD_SUFFIX)
        try:
            reads = json.loads(_core.bao_range_reads_json(entry["byte_length"], start, end))
            fs, data_path = objects.filesystem(object_url)
            run = reads["input"]
            input_bytes = fs.cat_file(data_path, start=run["offset"], end=run["offset"] + run["size"])
            parents = b""
            if reads["outboard"]:
                _, outboard_path = objects.filesystem(outboard_url)
                spans = reads["outboard"]
                pieces = fs.cat_ranges([outboard_path] * len(spans), [s["offset"] for s in spans],
                                       [s["offset"] + s["size"] for s in spans])
                for piece in pieces:  # fetched side by side; a failure comes back in its place
                    if isinstance(piece, BaseException):
                        raise piece
                parents = b"".join(pieces)
            # The descriptor is the published one; the proof holds only if it describes
            # the entry's content root, which the package then checks against the listing.
            range_proof = _core.bao_range_proof_package_from_reads_json(descriptor, start, end, input_bytes, parents)
        except objects.ObjectError as error:
            raise CannotRun(one_line(str(error))) from None
        except FileNotFoundError as error:
            raise CannotRun(f"{one_line(str(error))}: not in the bucket (published with --ranges?)") from None
        except (OSError, ValueError, RuntimeError) as error:
            raise CannotRun(one_line(str(error))) from None
        proof_bytes = len(json.loads(range_proof)["content_proof_bytes"])
        what = f"bytes {start} to {end} of {entry['byte_length']}, proof {proof_bytes} bytes"
    from kestrum.cli.releasing import write_package

    return write_package(out_path, bundle_text, listing_text, entry, range_proof, handovers, what)


def register(command) -> None:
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
