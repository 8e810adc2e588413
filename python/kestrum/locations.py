"""Where the files of a release live: a local path (or a file:// URL), or a URL that
fsspec opens (https://, s3://, gs://, ...)."""

from __future__ import annotations

import re

_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")


def is_url(location: str) -> bool:
    return _SCHEME.match(location) is not None and not location.startswith("file://")


def local_path(location: str) -> str:
    return location[len("file://"):] if location.startswith("file://") else location
