"""The terminal: results on standard output (file names escaped as b3sum escapes them),
and, on a terminal's stderr only, a progress bar or the time spent waiting."""

from __future__ import annotations

import contextlib
import os
import sys
import threading

from kestrum.messages import display

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import Any

    from kestrum.progress import Progress, ProgressCallback


def hash_line(root_hex: str, name: str) -> bytes:
    """b3sum's line for a file: a name holding a backslash or a line break is escaped
    (\\\\ and \\n) and the line starts with a backslash, so every line is one file."""
    raw = os.fsencode(name)
    if b"\\" in raw or b"\n" in raw:
        return b"\\" + root_hex.encode() + b"  " + raw.replace(b"\\", b"\\\\").replace(b"\n", b"\\n") + b"\n"
    return root_hex.encode() + b"  " + raw + b"\n"


def out(data: str | bytes) -> None:
    """Writes a result to standard output at once (a closed output raises
    BrokenPipeError, which the command ends on quietly)."""
    sys.stdout.buffer.write(data.encode() if isinstance(data, str) else data)
    sys.stdout.buffer.flush()


def warn(text: str) -> None:
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass  # no one to tell


def silence_stdout() -> None:
    """After the reader of standard output went away: whatever is still buffered for it
    goes nowhere, so leaving the program reports nothing more."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


@contextlib.contextmanager
def progress_bar() -> Iterator[ProgressCallback | None]:
    """A progress callback that draws a bar on stderr (bytes and files done, rate, time
    left when the total is known) once the work has taken a second, when stderr is a
    terminal; None otherwise. The bar is gone when the block ends."""
    if not sys.stderr.isatty():
        yield None
        return
    from tqdm import tqdm

    bars: list[Any] = []
    shown = [0]

    def draw(progress: Progress) -> None:
        if not bars:
            bars.append(tqdm(total=progress.total_bytes, unit="B", unit_scale=True, unit_divisor=1024, delay=1.0,
                             mininterval=0.1, leave=False, dynamic_ncols=True, file=sys.stderr))
        bar = bars[0]
        of = f"/{progress.total_files}" if progress.total_files is not None else ""
        bar.set_postfix_str(f"{progress.files_done}{of} files", refresh=False)
        bar.update(progress.bytes_done - shown[0])
        shown[0] = progress.bytes_done

    try:
        yield draw
    finally:
        for bar in bars:
            bar.close()


@contextlib.contextmanager
def waiting(what: str) -> Iterator[None]:
    """Shows on stderr, when it is a terminal, how long the cluster has been waited for."""
    if not sys.stderr.isatty():
        yield
        return
    from tqdm import tqdm

    finished = threading.Event()
    bar = tqdm(total=None, bar_format="{desc}: {elapsed}", desc=what, leave=False, file=sys.stderr)

    def tick() -> None:
        while not finished.wait(0.5):
            bar.refresh()

    ticker = threading.Thread(target=tick, name="kestrum wait", daemon=True)
    ticker.start()
    try:
        yield
    finally:
        finished.set()
        ticker.join()
        bar.close()


__all__ = ["display", "hash_line", "out", "progress_bar", "silence_stdout", "waiting", "warn"]
