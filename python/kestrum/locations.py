"""Where the files of a release live: a local path (or a file:// URL), or a URL that
fsspec opens (https://, s3://, gs://, ...). Every location is judged here, by one rule, for
every command and function that takes one: a URL must name its bucket or host, and must
mean the same to kestrum and to the file system that opens it (no chained file systems,
no query that an object store's plugin would read as options)."""

from __future__ import annotations

import os
import re
import stat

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


class BeneathError(Exception):
    """A file that cannot be opened beneath its folder; the message names it and says
    why, `errno` the system's error number where the system refused."""

    def __init__(self, message: str, errno: int | None = None):
        super().__init__(message)
        self.errno = errno


def open_beneath(folder: str, relative: str) -> int:
    """A descriptor of the regular file `relative` beneath the local `folder`, opened
    name by name without following a symbolic link: a link swapped in cannot lead
    outside. Failures are BeneathError naming the file (errno ENOENT when it is not
    there)."""
    parts = relative.split("/")
    if not relative or any(p in ("", ".", "..") for p in parts):
        raise BeneathError(f"{relative!r} is not a plain relative path")
    shown = os.path.join(folder, relative)
    flags = os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW
    try:
        at = os.open(folder, flags | os.O_DIRECTORY)
        try:
            for part in parts[:-1]:
                inner = os.open(part, flags | os.O_DIRECTORY, dir_fd=at)
                os.close(at)
                at = inner
            fd = os.open(parts[-1], flags | os.O_NONBLOCK, dir_fd=at)
        finally:
            os.close(at)
    except OSError as error:
        reason = "a symbolic link or not a folder on the way" if error.errno in (40, 20) else error.strerror
        raise BeneathError(f"cannot open {shown}: {reason}", error.errno) from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise BeneathError(f"cannot open {shown}: not a regular file")
    os.set_blocking(fd, True)
    return fd
