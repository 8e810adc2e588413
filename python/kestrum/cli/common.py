"""What every command shares: exit codes, the failure that stops a command, argument
types that refuse what the core cannot take, and thread counts."""

from __future__ import annotations

import argparse
import math

from kestrum.errors import Error

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

EXIT_OK = 0
EXIT_CHECK_FAILED = 1
EXIT_CANNOT_RUN = 2
EXIT_INTERRUPTED = 130
# The reader of standard output went away (`kestrum hash * | head -1`): what a shell
# reports for a program that the closed pipe ended.
EXIT_CLOSED_OUTPUT = 141

MAX_THREADS = 65535
MAX_U64 = (1 << 64) - 1


class CannotRun(Error):
    """The command cannot do its work as asked (arguments that do not go together); the
    message says what and why, in one line."""


class UsageError(Exception):
    """The command line is wrong; the message says how, in one line."""


def whole_number(low: int, high: int, what: str) -> Callable[[str], int]:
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
