"""How messages show what they name: one line, every byte of a file name, and never
anything that could be a key."""

from __future__ import annotations

import os
import re


def one_line(text: str) -> str:
    """A message as one line: line breaks of a library's message become spaces."""
    return re.sub(r"\s*[\r\n]+\s*", " ", text).strip()


def display(name: str) -> str:
    """A file name as a message shows it: one line, every byte it has."""
    raw = os.fsencode(name)
    text = raw.decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() or c == " " else c.encode("unicode_escape").decode("ascii") for c in text)


_KEY_LIKE = re.compile(r"(?<![0-9A-Fa-f])[0-9A-Fa-f]{64}(?:[0-9A-Fa-f]{64})?(?![0-9A-Fa-f])")


def hide_keys(text: str) -> str:
    """`text` with everything that could be a signing key (64 or 128 hex digits) hidden,
    for messages that repeat what was typed."""
    return _KEY_LIKE.sub("<hidden: it could be a key>", text)


def reason(error: BaseException) -> str:
    """The one-line reason an exception from the core or the system gives."""
    return one_line(str(getattr(error, "strerror", None) or error)) or type(error).__name__
