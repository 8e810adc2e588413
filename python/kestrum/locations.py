"""Where the files of a release live: a local path (or a file:// URL), or a URL that
fsspec opens (https://, s3://, gs://, ...). Every location is judged here, by one rule, for
every command and function that takes one: a URL must name its bucket or host, and must
mean the same to kestrum and to the file system that opens it (no chained file systems,
no query that an object store's plugin would read as options)."""

from __future__ import annotations

import re

_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://(.*)$", re.S)
# Object stores: their URLs are BUCKET/KEY, and their plugins read a query as options
# (s3fs takes ?versionId=...), so a query or fragment would change which object is read.
_STORES = ("s3", "s3a", "gs", "gcs", "abfs", "abfss", "az", "adl")


class LocationError(ValueError):
    """A location that cannot be used as given; the message names it and says why."""


def _shown(text: str) -> str:
    return text.encode("unicode_escape").decode("ascii") if not text.isprintable() else text


def is_url(location: str) -> bool:
    """Whether `location` is a URL (a file:// URL is a local path). A URL that could be
    read in two ways is refused (LocationError)."""
    match = _SCHEME.match(location)
    if match is None:
        if "::" in location and "://" in location:  # fsspec's chained URLs ("simplecache::s3://...")
            raise LocationError(f"{_shown(location)} chains file systems (::), which kestrum does not follow; give "
                                f"one URL")
        return False
    scheme, rest = match.group(1).lower(), match.group(2)
    if scheme == "file":
        local_path(location)  # judged there
        return False
    shown = _shown(location)
    if not location.isprintable():
        raise LocationError(f"{shown}: a URL cannot hold control characters")
    if "::" in location:
        raise LocationError(f"{shown} chains file systems (::), which kestrum does not follow; give one URL")
    what = "bucket" if scheme in _STORES else "host"
    if not rest:
        raise LocationError(f"{shown} names no {what}")
    if rest.startswith("/") or rest.split("/", 1)[0] in ("", ".", ".."):
        raise LocationError(f"{shown} has an empty {what} name")
    if scheme in _STORES and ("?" in rest or "#" in rest):
        raise LocationError(f"{shown}: an object URL cannot carry a query or fragment (the store's plugin would read "
                            f"it as options)")
    return True


def local_path(location: str) -> str:
    """The local path of a location that is not a URL (file:///PATH is PATH)."""
    if not location.lower().startswith("file://"):
        return location
    rest = location[len("file://"):]
    if rest.startswith("localhost/"):
        rest = rest[len("localhost"):]
    if not rest.startswith("/"):
        raise LocationError(f"{_shown(location)}: a file:// URL names a path on this machine (file:///PATH)")
    return rest


def location(text: str) -> str:
    """`text` judged as a location (an argument type): returned as given when it can be
    used, LocationError otherwise."""
    if not text:
        raise LocationError("an empty location names nothing")
    is_url(text)
    return text
