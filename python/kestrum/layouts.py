"""How a published release's files are kept in its bucket: the layout, written beside the
release's documents (PREFIX/RELEASE/layout.json) and read by everything that reads the
release from the bucket.

- "objects": every version of a line under one prefix, each file stored once by its
  content root, at PREFIX/objects/ROOT (and its Bao outboard at PREFIX/objects/ROOT.obao);
  a new version sends only the files no earlier version stored, and every earlier version
  stays whole. The release's listing says which content each path has.
- "paths": each file at PREFIX/PATH, so that the prefix is the delivered folder; in a
  bucket that keeps versions, a path whose bytes changed gets a new version, and each
  release's layout records the version id of every file, which every read pins.

A release published before layouts were written down is in the paths layout.
"""

from __future__ import annotations

import json
from typing import Any

from kestrum import _core, documents, objects
from kestrum.errors import Error
from kestrum.retries import attempt
from kestrum.values import Value

OBJECTS = "objects"
PATHS = "paths"
LAYOUT_FILE = "layout.json"
LAYOUT_TYPE = "kestrum_bucket_layout_v1"
OBJECTS_FOLDER = "objects"
OUTBOARD_SUFFIX = ".obao"


class Layout(Value):
    """A release's layout: its `kind` (OBJECTS or PATHS) and, in a bucket that keeps
    versions, the version id of each path (`version_ids`)."""

    __slots__ = ("kind", "version_ids")
    kind: str
    version_ids: dict[str, str]

    def object_of(self, entry: dict[str, Any]) -> str:
        """Where the file of the listing `entry` is, relative to the prefix."""
        if self.kind == OBJECTS:
            return f"{OBJECTS_FOLDER}/{entry['content_hash']}"
        return str(entry["source_uri"])

    def outboard_of(self, release_name: str, entry: dict[str, Any]) -> str:
        """Where the file's Bao outboard is, relative to the prefix."""
        if self.kind == OBJECTS:
            return f"{OBJECTS_FOLDER}/{entry['content_hash']}{OUTBOARD_SUFFIX}"
        return f"{release_name}/ranges/{entry['source_uri']}{OUTBOARD_SUFFIX}"

    def version_of(self, path: str) -> str | None:
        return self.version_ids.get(path)

    def text(self) -> str:
        """The layout document, as the core writes it."""
        record = {"layout_type": LAYOUT_TYPE, "layout": self.kind,
                  "version_ids": [{"path": p, "version_id": v} for p, v in sorted(self.version_ids.items())]}
        return _core.canonical_document_json("bucket_layout", json.dumps(record, ensure_ascii=False))


def prefix_of(release_url: str) -> str:
    """The prefix a published release's files are under: the folder holding the release."""
    return release_url.rstrip("/").rsplit("/", 1)[0]


def of_release(release_url: str) -> Layout:
    """The layout of the release published at `release_url` (read strictly); a release
    published without one is in the paths layout."""
    member = documents.member(release_url, LAYOUT_FILE)
    if not documents.exists(member):
        return Layout(kind=PATHS, version_ids={})
    record = documents.read(member, "bucket_layout", "bucket layout")[2]
    return Layout(kind=record["layout"], version_ids={v["path"]: v["version_id"] for v in record["version_ids"]})


def chosen(url: str, asked: str | None) -> tuple[str, str]:
    """The layout a publish to `url` (s3://BUCKET/PREFIX) uses, and why: the one asked
    for; else the one the prefix already holds (objects/ under it, or releases published
    in the paths layout); else, for a new prefix, the objects layout, which holds every
    version of a line."""
    if asked is not None:
        if asked not in (OBJECTS, PATHS):
            raise Error(f"unknown layout {asked!r}: objects or paths")
        return asked, "as asked"
    fs, base = objects.filesystem(url)
    base = base.rstrip("/")
    try:
        names = [str(p).rstrip("/").rsplit("/", 1)[-1] for p in objects.ls(fs, base)]
    except FileNotFoundError:
        names = []
    if OBJECTS_FOLDER in names:
        return OBJECTS, "the prefix holds objects/ (every version, each file once)"
    for name in names:
        try:
            objects.info(fs, f"{base}/{name}/{documents.BUNDLE_FILE}")
        except FileNotFoundError:
            continue
        return PATHS, f"the prefix holds {name}, published with its files at their paths"
    return OBJECTS, "a new prefix: every version of the line under it, each file once"


def versioned(url: str) -> bool:
    """Whether the bucket of `url` keeps versions of its objects."""
    fs, base = objects.filesystem(url)
    bucket = base.split("/", 1)[0]
    checker = getattr(fs, "is_bucket_versioned", None)
    if checker is None:
        return False
    return bool(attempt(lambda: checker(bucket)))


__all__ = ["LAYOUT_FILE", "OBJECTS", "PATHS", "Layout", "chosen", "of_release", "prefix_of", "versioned"]
