"""kestrum: content provenance for data and media releases.

Prove, offline and years later, exactly which bytes were released, how they were made
and who signed them:

    import kestrum

    key = kestrum.Key.load("publisher.key")
    made = kestrum.release("survey", key=key, dataset="survey", version="1")
    check = kestrum.verify_release("survey", made, trust=key.key_id)
    assert check.verified

Publisher: `Key`, `release`, `handover`, `deliver`, `deliver_all`, `publish`,
`anchor`. Customer: `fetch` (a release from a bucket, checked as it arrives), `verify`
(a delivered file), `verify_release` (a delivered folder,
or part of it), `verify_statement`, `check_anchor`. Hashing: `hash_file`, `hash_bytes`,
`hash_stream`, `describe`. Every failure is a `kestrum.Error` (`DocumentError`,
`KeyFileError`, `OutputError`, `ReleaseError`, `StorageError`, `AnchorError`); a check
that ran returns a `Check` whose `verified` says whether it passed. Long work tells
`progress=` callbacks how far it is (`Progress`).

The native core is :mod:`kestrum._core` (functions on JSON texts, for other bindings and
for what this API does not cover).
"""

from __future__ import annotations

import importlib

__version__ = "0.1.0"

# Where each public name lives; loaded when first used, so that `import kestrum` (and
# the command, which imports only what it runs) stays quick.
_HOMES = {
    "Error": "errors", "DocumentError": "errors", "KeyFileError": "errors", "OutputError": "errors",
    "ReleaseError": "errors", "StorageError": "errors", "AnchorError": "errors", "VerificationError": "errors",
    "KestrumWarning": "errors",
    "Key": "keys", "Handover": "keys", "handover": "keys", "key_id": "keys", "KeyInfo": "keys", "key_info": "keys",
    "hash_file": "hashing", "hash_bytes": "hashing", "hash_stream": "hashing", "describe": "hashing",
    "Descriptor": "hashing", "Hasher": "hashing",
    "Release": "releases", "ListedFile": "releases", "release": "releases",
    "Check": "checks", "Area": "checks", "Finding": "checks", "Trust": "checks", "verify": "checks",
    "verify_release": "checks", "verify_statement": "checks",
    "Package": "delivery", "Packages": "delivery", "deliver": "delivery", "deliver_all": "delivery",
    "Publication": "buckets", "publish": "buckets", "Fetched": "fetching", "fetch": "fetching",
    "Anchor": "anchoring", "AnchorCheck": "anchoring", "anchor": "anchoring", "check_anchor": "anchoring",
    "Progress": "progress",
}

TYPE_CHECKING = False
if TYPE_CHECKING:
    from kestrum.anchoring import Anchor, AnchorCheck, anchor, check_anchor
    from kestrum.buckets import Publication, publish
    from kestrum.checks import Area, Check, Finding, Trust, verify, verify_release, verify_statement
    from kestrum.delivery import Package, Packages, deliver, deliver_all
    from kestrum.errors import (AnchorError, DocumentError, Error, KestrumWarning, KeyFileError, OutputError,
                                ReleaseError, StorageError, VerificationError)
    from kestrum.fetching import Fetched, fetch
    from kestrum.hashing import Descriptor, Hasher, describe, hash_bytes, hash_file, hash_stream
    from kestrum.keys import Handover, Key, KeyInfo, handover, key_id, key_info
    from kestrum.progress import Progress
    from kestrum.releases import ListedFile, Release, release


def __getattr__(name: str) -> object:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'kestrum' has no attribute {name!r}")
    value = getattr(importlib.import_module(f"kestrum.{home}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_HOMES])


__all__ = ["Anchor", "AnchorCheck", "AnchorError", "Area", "Check", "Descriptor", "DocumentError", "Error", "Fetched",
           "Finding", "Handover", "Hasher", "KestrumWarning", "Key", "KeyFileError", "KeyInfo", "ListedFile",
           "OutputError", "Package", "Packages", "Progress", "Publication", "Release", "ReleaseError", "StorageError",
           "Trust", "VerificationError", "__version__", "anchor", "check_anchor", "deliver", "deliver_all", "describe",
           "fetch", "handover", "hash_bytes", "hash_file", "hash_stream", "key_id", "key_info", "publish", "release",
           "verify", "verify_release", "verify_statement"]
