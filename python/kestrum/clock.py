"""Times as releases record them: RFC 3339 in whole seconds, UTC."""

from __future__ import annotations

import calendar
import time


def rfc3339(seconds: float) -> str:
    """The UTC time `seconds` after the epoch, RFC 3339 in whole seconds."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def _first_second(text: str | None, later: bool) -> int | None:
    """The first whole second after (or not before) the UTC time `text`."""
    try:
        whole = calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) if text else None
    except ValueError:
        return None  # another form: the core judges it
    if whole is None or text is None:
        return None
    fraction = text[19:].rstrip("Z").lstrip(".").strip("0")
    return whole + 1 if later or fraction else whole


def now_rfc3339(after: str | None = None, at_least: str | None = None) -> str:
    """The time now. With `after` (or `at_least`), a time later than it (or not earlier):
    a line's times must follow one another, and a hand-over made in the second of the
    release it follows, or a release in the second of its hand-over, waits for the clock
    (a second at most) rather than be dated falsely."""
    bounds = [_first_second(after, True), _first_second(at_least, False)]
    earliest = max([b for b in bounds if b is not None], default=None)
    now = time.time()
    if earliest is not None and 0 < earliest - now <= 2:
        time.sleep(earliest - now)
        now = time.time()
    return rfc3339(now)


__all__ = ["now_rfc3339", "rfc3339"]
