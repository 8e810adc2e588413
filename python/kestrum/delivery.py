"""Delivery: the package of one file of a release (a few KiB whatever the release's
size), or of a range of its bytes, that a customer checks with `verify`; or a package
for every selected file at once.

    kestrum.deliver("survey-2.release", "survey/part-0001.parquet", out="part-0001.proof.json")
    kestrum.deliver("survey-2.release", name="part-0001.parquet", out="p.json", range=(0, 1 << 20))
    kestrum.deliver_all("survey-2.release", "proofs", only=["images/*.png"])
"""

from __future__ import annotations

import json
import os
from pathlib import Path

from kestrum import _core, documents, outputs
from kestrum.errors import DocumentError, Error, StorageError
from kestrum.hashing import default_threads
from kestrum.locations import is_url
from kestrum.messages import display, one_line
from kestrum.progress import reporting
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from kestrum.progress import ProgressCallback
    from kestrum.releases import Release

    PathLike = str | os.PathLike[str]

CHUNK_SIZE = 1 << 20


class Package(Value):
    """A package written: where (`path`, `size` in bytes), for which file of the release
    (`name`, its `content_root` and `file_size`), and for a range its `range` (start,
    end) and the size of its proof (`proof_bytes`)."""

    __slots__ = ("path", "size", "name", "content_root", "file_size", "range", "proof_bytes")
    path: str
    size: int
    name: str
    content_root: str
    file_size: int
    range: tuple[int, int] | None
    proof_bytes: int | None


class Packages(Value):
    """Packages written into a new folder (`folder`, one FOLDER/PATH.proof.json per
    file's PATH): how many (`count`)."""

    __slots__ = ("folder", "count")
    folder: str
    count: int


def deliver(release: Release | PathLike, file: PathLike | None = None, *, out: PathLike, name: str | None = None,
            range: tuple[int, int] | None = None, outboard: PathLike | None = None, threads: int | None = None,
            progress: ProgressCallback | None = None) -> Package:
    """Writes the new package `out` of one file of `release` (a release folder, or one
    published in a bucket): the file `file`, found in the release by its content (and by
    `name`, its path in the release, when several files have it), or the listed file
    `name` alone. With `range` (start, end), the package proves only those bytes (the
    customer needs only them), with a proof cut from the file (and its Bao `outboard`,
    computed when not given) or, for a release in a bucket, from the published
    descriptor and outboard."""
    where = os.fspath(getattr(release, "path", release))
    out_path = Path(os.fspath(out))
    if file is None and name is None:
        raise Error("name the file to deliver: the file, or its path in the release (name=)")
    if range is not None:
        start, end = range
        if not 0 <= start < end < 1 << 64:
            raise Error(f"{start}:{end} is not a non-empty range (0 <= start < end < 2^64)")
    outputs.check_new(out_path)
    if is_url(where):
        if file is not None:
            raise Error("a release in a bucket delivers the object beside it: name it with its path in the release, "
                        "not a file")
        assert name is not None
        return _deliver_from_bucket(where, name, out_path, range)
    if range is not None and file is None:
        raise Error("a range is proved from the file's bytes: give the file")
    folder = Path(where)
    bundle_text = documents.read(folder / documents.BUNDLE_FILE, "bundle", "bundle")[0]
    listing_text, _, listing = documents.read(folder / documents.LISTING_FILE, "file_listing", "file listing")
    handovers = release_handovers(folder)
    threads = default_threads(threads)
    if file is None:
        # The package proves the entry; the customer's file is checked against it.
        entry = next((e for e in listing["source_files"] if e["source_uri"] == name), None)
        if entry is None:
            raise Error(f"the release holds no file named {display(name or '')}")
        size = entry["byte_length"]
        path = None
    else:
        path = Path(os.fspath(file))
        try:
            size = os.stat(path).st_size
            if range and range[1] > size:
                raise Error(f"the range {range[0]}:{range[1]} ends past the {size} bytes of {display(str(path))}")
            with reporting(progress, size, 1):
                root = _core.blake3_hash_file_root(str(path), CHUNK_SIZE, threads).hex()
            size = os.stat(path).st_size
        except (OSError, ValueError, RuntimeError) as error:
            reason = one_line(str(getattr(error, "strerror", None) or error))
            raise Error(f"{display(str(path))}: {reason}") from None
        entry = find_entry(listing["source_files"], path, name, root, size)
    range_proof = None
    if range:
        # Part of the file: a Bao proof of the range against the file's content root,
        # which the listing holds; the customer needs only the range's bytes.
        start, end = range
        try:
            with reporting(progress, 2 * size, 2):
                descriptor = _core.content_descriptor_json(str(path), CHUNK_SIZE, threads,
                                                           Path(entry["source_uri"]).name, None, None)
                range_proof = _core.bao_range_proof_package_json(
                    descriptor, str(path), start, end, None if outboard is None else os.fspath(outboard), threads)
        except (OSError, ValueError, RuntimeError) as error:
            raise Error(one_line(str(error))) from None
    return _write_package(out_path, bundle_text, listing_text, entry, range_proof, handovers, range)


def find_entry(entries: list[dict[str, Any]], file: Path, name: str | None, root: str, size: int) -> dict[str, Any]:
    """The listing entry `file` is delivered as: the one named, which must have the
    file's content, or the one with its content."""
    if name is not None:
        entry = next((e for e in entries if e["source_uri"] == name), None)
        if entry is None:
            raise Error(f"the release holds no file named {display(name)}")
        if (entry["content_hash"], entry["byte_length"]) != (root, size):
            raise Error(f"{display(str(file))} is not {display(name)} of the release: its content root is {root} "
                        f"({size} bytes), the release lists {entry['content_hash']} ({entry['byte_length']} bytes)")
        return entry
    matches = [e for e in entries if e["content_hash"] == root and e["byte_length"] == size]
    if not matches:
        raise Error(f"{display(str(file))} is not a file of this release (no file has its content root {root})")
    parts = file.resolve().as_posix()
    named = [e for e in matches if parts.endswith("/" + e["source_uri"])]
    if len(matches) > 1 and len(named) != 1:
        raise Error(f"{len(matches)} files of the release have the content of {display(str(file))}; name one "
                    f"with its path in the release (--name, or name=)")
    return named[0] if len(matches) > 1 else matches[0]


def release_handovers(folder: Path) -> str | None:
    """The key hand-overs a release folder carries (its packages carry them on)."""
    path = folder / documents.HANDOVERS_FILE
    return documents.read(path, "key_handovers", "key hand-overs")[0] if path.exists() else None


def _write_package(out_path: Path, bundle_text: str, listing_text: str, entry: dict[str, Any],
                   range_proof: str | None, handovers: str | None, range: tuple[int, int] | None) -> Package:
    """Writes the package of the listed file `entry` (or of its range)."""
    try:
        package = _core.release_file_package_json(bundle_text, listing_text, entry["source_uri"], range_proof,
                                                  handovers)
    except (ValueError, TypeError, RuntimeError, OSError) as error:
        raise Error(f"cannot build the package: {one_line(str(error))}") from None
    outputs.write_new(out_path, package + "\n")
    proof_bytes = len(json.loads(range_proof)["content_proof_bytes"]) if range_proof else None
    return Package(path=os.fspath(out_path), size=len(package.encode()) + 1, name=entry["source_uri"],
                   content_root=entry["content_hash"], file_size=entry["byte_length"], range=range,
                   proof_bytes=proof_bytes)


def deliver_all(release: Release | PathLike, out_dir: PathLike, *, only: list[str] | tuple[str, ...] = ()) -> Packages:
    """One package per file of `release` (or per file the shell patterns or folders of
    `only` select, each of which must select some) into the new folder `out_dir`, which
    appears whole: OUT_DIR/PATH.proof.json for each file's PATH in the release."""
    out_path = Path(os.fspath(out_dir))
    outputs.check_new(out_path)
    folder = Path(os.fspath(getattr(release, "path", release)))
    # The core reads the documents as streams (a release of millions of files has a
    # listing of gigabytes) and cuts each package as its entry comes.
    bundle_path = documents.check_local(folder / documents.BUNDLE_FILE, "bundle")
    listing_path = documents.check_local(folder / documents.LISTING_FILE, "file listing")
    handovers = release_handovers(folder)
    with outputs.NewFolder(out_path) as target:
        try:
            written = _core.write_release_file_packages_from_files(bundle_path, listing_path, list(only),
                                                                   str(target.partial), handovers)
        except ValueError as error:
            if str(error).startswith("select release files"):
                raise Error(one_line(str(error))) from None
            raise Error(f"cannot build the packages: {one_line(str(error))}") from None
        except (TypeError, RuntimeError, OSError) as error:
            raise Error(f"cannot build the packages: {one_line(str(error))}") from None
        if not written:
            # Each pattern selected a listed file (the core refuses one that selects none), so
            # those files have paths no package may name; or the release has no file at all.
            raise Error("the release has no file that can be delivered" if not only else
                        f"the files of the release that {' or '.join(display(p) for p in only)} selects have paths "
                        f"no package may name")
        target.commit()
    return Packages(folder=os.fspath(out_path), count=written)


def _deliver_from_bucket(release_url: str, name: str, out_path: Path, range: tuple[int, int] | None) -> Package:
    """The package of the file `name` of a release published in a bucket: the file is the
    object its layout names (PREFIX/objects/ROOT, or PREFIX/PATH). With a range, the proof
    is cut from the published descriptor and outboard, reading only the range's chunks
    and the outboard's parents on its way (ranged GETs)."""
    from kestrum import buckets, layouts, objects
    from kestrum.retries import Passing, attempt

    release_url = release_url.rstrip("/")
    bundle_text = documents.read(documents.member(release_url, documents.BUNDLE_FILE), "bundle", "bundle")[0]
    listing_text, _, listing = documents.read(documents.member(release_url, documents.LISTING_FILE), "file_listing",
                                              "file listing")
    handovers_url = documents.member(release_url, documents.HANDOVERS_FILE)
    handovers = documents.read(handovers_url, "key_handovers", "key hand-overs")[0] \
        if documents.exists(handovers_url) else None
    entry = next((e for e in listing["source_files"] if e["source_uri"] == name), None)
    if entry is None:
        raise Error(f"the release holds no file named {display(name)}")
    range_proof = None
    if range:
        start, end = range
        if end > entry["byte_length"]:
            raise Error(f"the range {start}:{end} ends past the {entry['byte_length']} bytes of {name}")
        descriptor_url = buckets.range_document(release_url, name, buckets.DESCRIPTOR_SUFFIX)
        descriptor = documents.read_text(descriptor_url, "content descriptor")
        layout = layouts.of_release(release_url)
        prefix = layouts.prefix_of(release_url)
        object_url = f"{prefix}/{layout.object_of(entry)}"
        outboard_url = f"{prefix}/{layout.outboard_of(release_url.rsplit('/', 1)[-1], entry)}"
        try:
            reads = json.loads(_core.bao_range_reads_json(entry["byte_length"], start, end))
            fs, data_path = objects.filesystem(object_url)
            failed: list[str] = []

            def proof() -> str:
                run = reads["input"]
                input_bytes = objects.read_range(fs, data_path, run["offset"], run["offset"] + run["size"],
                                                 version_id=layout.version_of(name))
                parents = b""
                if reads["outboard"]:
                    _, outboard_path = objects.filesystem(outboard_url)
                    spans = reads["outboard"]
                    parents = b"".join(objects.read_ranges(fs, outboard_path, [(s["offset"], s["offset"] + s["size"])
                                                                               for s in spans]))
                # The descriptor is the published one; the proof holds only if it describes
                # the entry's content root, which the package then checks against the
                # listing. Bytes that do not prove the range may have changed on their
                # way: they are read again, a bounded number of times.
                try:
                    return str(_core.bao_range_proof_package_from_reads_json(descriptor, start, end, input_bytes,
                                                                             parents))
                except ValueError as error:
                    failed.append(one_line(str(error)))
                    raise Passing("bytes that do not prove the range") from None

            try:
                range_proof = attempt(proof)
            except Passing:
                raise Error(failed[-1] if failed else "the bucket's bytes do not prove the range") from None
        except objects.ObjectError as error:
            raise StorageError(one_line(str(error))) from None
        except FileNotFoundError as error:
            raise DocumentError(f"{one_line(str(error))}: not in the bucket (published with --ranges?)") from None
        except (OSError, ValueError, RuntimeError) as error:
            raise Error(one_line(str(error))) from None
    return _write_package(out_path, bundle_text, listing_text, entry, range_proof, handovers, range)


__all__ = ["Package", "Packages", "deliver", "deliver_all"]
