"""Progress of long work, told to a callback: `progress(Progress(...))` about ten times a
second while kestrum hashes, reads or checks, and once more when the work ends. The
command's progress bar is one such callback.

A callback runs on a helper thread; it should return quickly, and what it raises is
ignored (a progress display must never stop the work it shows).
"""

from __future__ import annotations

import contextlib
import threading

from kestrum import _core
from kestrum.values import Value

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator

# How often a callback is told, in seconds.
INTERVAL = 0.1


class Progress(Value):
    """How far some work is: bytes and files done, and the totals when they are known
    beforehand (None otherwise)."""

    __slots__ = ("bytes_done", "files_done", "total_bytes", "total_files")
    bytes_done: int
    files_done: int
    total_bytes: int | None
    total_files: int | None


if TYPE_CHECKING:
    ProgressCallback = Callable[[Progress], None]
    Counts = Callable[[], tuple[int, int]]


class Counter:
    """Counts of bytes and files that work outside the core's file functions (objects
    read from a bucket, batches on a cluster) reports as it goes (`done(bytes, files)`)."""

    def __init__(self) -> None:
        self.counts = (0, 0)

    def done(self, done_bytes: int, done_files: int) -> None:
        self.counts = (done_bytes, done_files)

    def __call__(self) -> tuple[int, int]:
        return self.counts


@contextlib.contextmanager
def reporting(callback: ProgressCallback | None, total_bytes: int | None = None, total_files: int | None = None,
              counts: Counts | None = None) -> Iterator[None]:
    """While the block runs, tells `callback` how far it is. `counts` gives (bytes,
    files) done; by default the core counts what its file functions hash on this thread.
    Without a callback, nothing runs."""
    if callback is None:
        yield
        return
    tracker = _core.Progress()
    read: Counts = counts if counts is not None else (lambda: (tracker.bytes_done(), tracker.files_done()))
    finished = threading.Event()

    def tell() -> None:
        done_bytes, done_files = read()
        with contextlib.suppress(Exception):
            callback(Progress(bytes_done=done_bytes, files_done=done_files, total_bytes=total_bytes,
                              total_files=total_files))

    def run() -> None:
        while not finished.wait(INTERVAL):
            tell()

    teller = threading.Thread(target=run, name="kestrum progress", daemon=True)
    with tracker:
        teller.start()
        try:
            yield
        finally:
            finished.set()
            teller.join()
            tell()


__all__ = ["Counter", "Progress", "reporting"]
