"""What every command shares: exit codes, the failure that stops a command, argument
types that refuse what the core cannot take, and thread counts."""

from __future__ import annotations

import argparse
import math
import os
import re

EXIT_OK = 0
EXIT_CHECK_FAILED = 1
EXIT_CANNOT_RUN = 2
EXIT_INTERRUPTED = 130
# The reader of standard output went away (`kestrum hash * | head -1`): what a shell
# reports for a program that the closed pipe ended.
EXIT_CLOSED_OUTPUT = 141

CHUNK_SIZE = 1 << 20
MAX_THREADS = 65535
MAX_U64 = (1 << 64) - 1


class CannotRun(Exception):
    """The command cannot do its work; the message says what and why, in one line."""


class UsageError(Exception):
    """The command line is wrong; the message says how, in one line."""


def whole_number(low: int, high: int, what: str):
    """An argument type: a whole number from `low` to `high`."""

    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{what} must be a whole number from {low} to {high}, not {text!r}")
        return value

    return parse


threads_count = whole_number(1, MAX_THREADS, "the thread count")
chunk_size = whole_number(1, MAX_U64, "the chunk size")


def seconds(text: str) -> float:
    """A positive number of seconds, at most a day."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (0 < value <= 86400):
        raise argparse.ArgumentTypeError(f"the timeout must be a number of seconds above 0 and at most 86400, "
                                         f"not {text!r}")
    return value


def byte_range(text: str) -> tuple[int, int]:
    """START:END, a half-open byte range."""
    parts = text.split(":")
    try:
        start, end = (int(part, 10) for part in parts) if len(parts) == 2 else (None, None)
    except ValueError:
        start = end = None
    if start is None or end is None:
        raise argparse.ArgumentTypeError(f"{text!r} is not START:END")
    if not 0 <= start < end <= MAX_U64:
        raise argparse.ArgumentTypeError(f"{text!r} is not a non-empty range (0 <= START < END < 2^64)")
    return start, end


def location(text: str) -> str:
    """A folder, file or object: a local path, or a URL that names its bucket or host and
    means the same to every reader (kestrum.locations)."""
    from kestrum.locations import LocationError, location as judged

    try:
        return judged(text)
    except LocationError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def default_threads(requested: int | None) -> int:
    """Every core, as b3sum does, unless asked otherwise."""
    return requested if requested is not None else (os.cpu_count() or 1)


def now_rfc3339(after: str | None = None, at_least: str | None = None) -> str:
    """The time now, RFC 3339 in whole seconds (UTC). With `after` (or `at_least`), a time
    later than it (or not earlier): a line's times must follow one another, and a hand-over
    made in the second of the release it follows, or a release in the second of its
    hand-over, waits for the clock (a second at most) rather than be dated falsely."""
    import calendar
    import time

    def first_second(text: str | None, later: bool) -> int | None:
        """The first whole second after (or not before) the UTC time `text`."""
        try:
            whole = calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) if text else None
        except ValueError:
            return None  # another form: the core judges it
        if whole is None:
            return None
        fraction = text[19:].rstrip("Z").lstrip(".").strip("0")
        return whole + 1 if later or fraction else whole

    bounds = [first_second(after, True), first_second(at_least, False)]
    earliest = max([b for b in bounds if b is not None], default=None)
    now = time.time()
    if earliest is not None and 0 < earliest - now <= 2:
        time.sleep(earliest - now)
        now = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))


def one_line(text: str) -> str:
    """A message as one line: line breaks of a library's message become spaces."""
    return re.sub(r"\s*[\r\n]+\s*", " ", text).strip()


_KEY_LIKE = re.compile(r"(?<![0-9A-Fa-f])[0-9A-Fa-f]{64}(?:[0-9A-Fa-f]{64})?(?![0-9A-Fa-f])")


def hide_keys(text: str) -> str:
    """`text` with everything that could be a signing key (64 or 128 hex digits) hidden,
    for messages that repeat what was typed on the command line."""
    return _KEY_LIKE.sub("<hidden: it could be a key>", text)
