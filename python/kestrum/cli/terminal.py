"""The terminal: results on standard output (file names escaped as b3sum escapes them),
and, on a terminal's stderr only, a progress bar or the time spent waiting."""

from __future__ import annotations

import contextlib
import os
import sys
import threading

from kestrum import _core


def display(name: str) -> str:
    """A file name as a message shows it: one line, every byte it has."""
    raw = os.fsencode(name)
    text = raw.decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() or c == " " else c.encode("unicode_escape").decode("ascii") for c in text)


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
def progress_bar(total_bytes: int | None, total_files: int | None, counts=None):
    """While the block runs, a bar on stderr (bytes and files done, rate, time left when
    the total is known) once the work has taken a second, when stderr is a terminal;
    nothing otherwise. `counts` gives (bytes, files) done; by default the core counts what
    the file functions of this thread hash. A helper thread draws."""
    if not sys.stderr.isatty():
        yield
        return
    from tqdm import tqdm

    tracker = _core.Progress()
    if counts is None:
        counts = lambda: (tracker.bytes_done(), tracker.files_done())  # noqa: E731
    finished = threading.Event()
    bar = tqdm(total=total_bytes, unit="B", unit_scale=True, unit_divisor=1024, delay=1.0, mininterval=0.1,
               leave=False, dynamic_ncols=True, file=sys.stderr)
    of = f"/{total_files}" if total_files is not None else ""

    def draw():
        shown = 0
        while not finished.wait(0.1):
            done, files = counts()
            bar.set_postfix_str(f"{files}{of} files", refresh=False)
            bar.update(done - shown)
            shown = done

    drawer = threading.Thread(target=draw, name="kestrum progress", daemon=True)
    with tracker:
        drawer.start()
        try:
            yield
        finally:
            finished.set()
            drawer.join()
            bar.close()


@contextlib.contextmanager
def waiting(what: str):
    """Shows on stderr, when it is a terminal, how long the cluster has been waited for."""
    if not sys.stderr.isatty():
        yield
        return
    from tqdm import tqdm

    finished = threading.Event()
    bar = tqdm(total=None, bar_format="{desc}: {elapsed}", desc=what, leave=False, file=sys.stderr)

    def tick():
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


def file_sizes(paths) -> int:
    total = 0
    for path in paths:
        with contextlib.suppress(OSError, ValueError):
            total += os.stat(path).st_size
    return total
