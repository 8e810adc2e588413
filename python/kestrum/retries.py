"""One retry policy for every request kestrum makes of a store (a bucket, a web server):
a request that fails for a reason that passes (503 SlowDown, 500, a connection cut, a
body cut short or not the bytes it should be, a time-out) is asked again, at most
ATTEMPTS times in all, after a wait that doubles; one that fails for a reason that stays
(no such object, no access, a precondition) is not. The store's own client is told not
to retry (its retries would multiply these), so every retry is counted here and said
once, at the end of the command. A failure asked again ATTEMPTS times is final: a call
that re-reads a whole object around requests retried on their own (to check its bytes)
does not ask it again, nor any failure raised while handling it.
"""

from __future__ import annotations

import random
import threading
import time
from collections.abc import Callable
from typing import TypeVar

from kestrum.errors import StorageError

T = TypeVar("T")

ATTEMPTS = 6
FIRST_WAIT = 0.05  # seconds; doubles after each failure
LONGEST_WAIT = 4.0
# A store that asks to be asked more slowly is left alone a little longer.
SLOW_DOWN_WAIT = 0.5
# HTTP statuses that pass: throttling, time-outs and the store's own failures.
_PASSING_STATUSES = {408, 429, 500, 502, 503, 504}
_PASSING_CODES = {"SlowDown", "InternalError", "ServiceUnavailable", "RequestTimeout", "RequestTimeTooSkewed",
                  "Throttling", "ThrottlingException", "OperationAborted", "IncompleteBody"}


class Passing(StorageError):
    """A failure that passes, raised by kestrum's own checks of what a store answered (a
    body shorter than asked, bytes that are not the ones expected): asked again."""


class Retried:
    """How many requests failed and were asked again, by cause (process-wide)."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.causes: dict[str, int] = {}

    def count(self, cause: str) -> None:
        with self.lock:
            self.causes[cause] = self.causes.get(cause, 0) + 1

    def take(self) -> dict[str, int]:
        """The counts so far, which are then forgotten."""
        with self.lock:
            causes, self.causes = self.causes, {}
        return causes

    def report(self, tell: Callable[[str], None]) -> None:
        """Tells once how many requests were asked again, and why, if any were."""
        causes = self.take()
        if not causes:
            return
        total = sum(causes.values())
        why = ", ".join(f"{cause} x{n}" if n > 1 else cause for cause, n in sorted(causes.items(), key=lambda c: -c[1]))
        tell(f"the store failed {total} request{'s' if total != 1 else ''} ({why}); each was asked again, "
             f"at most {ATTEMPTS - 1} times")


RETRIED = Retried()


def cause_of(error: BaseException) -> str | None:
    """Why a request failed, in a few words, when the reason passes; None when it does
    not (asking again would fail the same way)."""
    if _asked_enough(error):
        return None
    if isinstance(error, Passing):
        return str(error.args[0]) if error.args else "a bad answer"
    if isinstance(error, (FileNotFoundError, FileExistsError, PermissionError, IsADirectoryError, NotADirectoryError,
                          ValueError, TypeError, KeyboardInterrupt)):
        return None
    name = type(error).__name__
    text = " ".join(str(error).split()).lower()
    if "checksum" in name.lower() or "did not match calculated checksum" in text:
        return "a body that is not the object's bytes"  # the client's check of the store's checksum
    if "Payload" in name or "ContentLength" in name or "not enough data to satisfy content length" in text:
        return "a body cut short"
    status, code = status_of(error)
    if code in _PASSING_CODES or status in _PASSING_STATUSES:
        return f"{status} {code}".strip() if code else str(status)
    if status is not None and 400 <= status < 500:
        return None
    if isinstance(error, (ConnectionError, TimeoutError)) or "timeout" in name.lower():
        return "connection reset" if "reset" in text or isinstance(error, ConnectionResetError) else \
            ("time-out" if "timeout" in name.lower() or isinstance(error, TimeoutError) else "connection lost")
    if any(word in name for word in ("Payload", "Disconnected", "Connection", "IncompleteRead", "Streaming",
                                     "ResponseParser", "ClientOSError", "EndpointConnection", "ReadTimeout")):
        return "connection lost" if "Payload" not in name else "a body cut short"
    if isinstance(error, OSError):
        # A store client's failures it could not name (s3fs: EIO with the store's words).
        if any(word in text for word in ("reset", "broken pipe", "connection", "incomplete", "payload", "timed out",
                                         "server disconnected", "not enough data", "content-length")):
            return "connection lost"
    return None


def status_of(error: BaseException) -> tuple[int | None, str | None]:
    """The HTTP status and the store's error code of a client's failure (botocore's
    ClientError, or a failure translated from one), where there is one."""
    seen = 0
    while error is not None and seen < 5:
        response = getattr(error, "response", None)
        if isinstance(response, dict):
            meta = response.get("ResponseMetadata", {})
            code = (response.get("Error") or {}).get("Code")
            status = meta.get("HTTPStatusCode")
            if code and str(code).isdigit():  # an answer without a body (HEAD) names its status alone
                status, code = status or int(code), None
            return status, code
        # An HTTP client's error for a status it was answered (aiohttp's ClientResponseError).
        status = getattr(error, "status", None) if "ResponseError" in type(error).__name__ else None
        if isinstance(status, int) and 100 <= status < 600:
            return status, None
        error = error.__cause__ or error.__context__  # type: ignore[assignment]
        seen += 1
    return None, None


_EXHAUSTED = "_kestrum_asked_enough"


def _asked_enough(error: BaseException | None) -> bool:
    """Whether `error`, or a failure it was raised while handling, was asked again
    ATTEMPTS times already."""
    seen = 0
    while error is not None and seen < 5:
        if getattr(error, _EXHAUSTED, False):
            return True
        error = error.__cause__ or error.__context__
        seen += 1
    return False


def attempt(call: Callable[[], T], stop: threading.Event | None = None) -> T:
    """`call()`, asked again while it fails for a reason that passes, at most ATTEMPTS
    times; its last failure is raised as it is (or when a wait is cut short by `stop`)."""
    wait = FIRST_WAIT
    for tries in range(1, ATTEMPTS + 1):
        try:
            return call()
        except Exception as error:  # noqa: BLE001 - each store has its own exceptions; judged by cause_of
            cause = cause_of(error)
            if cause is None:
                raise
            if tries == ATTEMPTS:
                try:
                    setattr(error, _EXHAUSTED, True)
                except (AttributeError, TypeError):
                    pass
                raise
            RETRIED.count(cause)
            pause = max(wait, SLOW_DOWN_WAIT) if "SlowDown" in cause or "429" in cause else wait
            if stop is not None:
                if stop.wait(pause * random.uniform(0.5, 1.0)):
                    raise
            else:
                time.sleep(pause * random.uniform(0.5, 1.0))
            wait = min(wait * 2, LONGEST_WAIT)
    raise AssertionError("unreachable")


__all__ = ["ATTEMPTS", "RETRIED", "Passing", "Retried", "attempt", "cause_of", "status_of"]
