"""kestrum publish: a release (and, when asked, its files) into a bucket, checked against
what the bucket then holds, with the receipts written next to the release."""

from __future__ import annotations

from pathlib import Path

from kestrum.cli import documents, outputs
from kestrum.cli.common import EXIT_OK, CannotRun, one_line
from kestrum.cli.terminal import out, progress_bar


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
    try:
        adaptor, uploads = publish.plan(folder.resolve().name, {n: t.encode() for n, t in texts.items()}, entries,
                                        args.bucket, args.files)
    except publish.PublishError as error:
        raise CannotRun(one_line(str(error))) from None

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
    files = sum(1 for u in uploads if u.data is None)
    out(f"published        {args.bucket} ({len(uploads)} objects: {files} files, {len(uploads) - files} documents)\n"
        f"                 {len(uploads) - present} written, {present} already there with the same bytes\n"
        f"receipts         {target}\n")
    return EXIT_OK


def register(command) -> None:
    p = command("publish", "upload a release (and its files) to a bucket, each object checked against what the "
                           "bucket then holds; never overwrites",
                "kestrum publish survey-1.release s3://bucket/survey --files ./survey")
    p.add_argument("release", metavar="RELEASE", help="the release folder")
    p.add_argument("bucket", metavar="URL", help="s3://BUCKET/PREFIX: files at PREFIX/PATH, the release's documents "
                   "at PREFIX/RELEASE-NAME/")
    p.add_argument("--files", metavar="DIR", help="also upload the released files from DIR (each must be the file "
                   "the release lists)")
    p.add_argument("--receipts", metavar="FILE", help="where the receipts go (default: RELEASE.receipts.jsonl beside "
                   "the release folder)")
    p.set_defaults(run=command_publish)
