"""Outputs that appear whole or not at all: files are written unnamed (or under a hidden
temporary name), flushed to disk and only then named; a release folder is filled under a
hidden name beside its final one and renamed when complete. Nothing is ever
overwritten, and every output is checked to be writable before any work starts."""

from __future__ import annotations

import os
from pathlib import Path

from kestrum import _core
from kestrum.errors import OutputError
from kestrum.messages import one_line

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO

PARTIAL = ".partial-"


def check_new(path: Path | str) -> None:
    """Before any work: `path` must not exist, and its folder must exist and be writable."""
    path = Path(path)
    if os.path.lexists(path):
        raise OutputError(f"{path} already exists; refusing to overwrite it")
    parent = path.parent
    if not parent.is_dir():
        raise OutputError(f"cannot write {path}: {parent} is not a folder")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise OutputError(f"cannot write {path}: {parent} is not writable")


def write_new(path: Path, data: str | bytes, mode: int = 0o644) -> None:
    """Writes a new file whole or not at all."""
    try:
        _core.write_new_file(str(path), data.encode() if isinstance(data, str) else data, mode)
    except (OSError, ValueError) as error:
        raise OutputError(one_line(str(error)).removeprefix("write new file: ")) from None


def leftovers(path: Path) -> list[Path]:
    """Hidden partial outputs of `path` that an interrupted run left beside it."""
    prefix = f".{path.name}{PARTIAL}"
    try:
        return sorted(p for p in path.parent.iterdir() if p.name.startswith(prefix))
    except OSError:
        return []


class NewFile:
    """A file that appears whole or not at all (use with `with`): written through
    `stream` under a hidden name beside `path`, flushed to disk and renamed to `path` by
    `commit` (never over anything); left without a commit, the hidden file is removed."""

    def __init__(self, path: Path | str):
        self.path = Path(path)
        self.partial: Path | None = None
        self.stream: BinaryIO | None = None

    def __enter__(self) -> NewFile:
        while self.partial is None:
            candidate = self.path.parent / f".{self.path.name}{PARTIAL}{os.urandom(6).hex()}"
            try:
                fd = os.open(candidate, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            except FileExistsError:
                continue
            except OSError as error:
                raise OutputError(f"cannot create {self.path}: {error.strerror}") from None
            self.partial = candidate
            self.stream = os.fdopen(fd, "w+b")
        return self

    def commit(self) -> None:
        assert self.partial is not None and self.stream is not None
        try:
            self.stream.flush()
            os.fsync(self.stream.fileno())
            self.stream.close()
            _core.rename_new(str(self.partial), str(self.path))
        except (OSError, ValueError) as error:
            raise OutputError(f"cannot write {self.path}: {one_line(str(error)).removeprefix('rename new: ')}") \
                from None
        self.partial = None

    def __exit__(self, *exc: object) -> None:
        if self.partial is not None:
            if self.stream is not None:
                self.stream.close()
            try:
                os.unlink(self.partial)
            except OSError:
                pass


class NewFolder:
    """A folder that appears whole or not at all (use with `with`): its files are
    written into a hidden folder beside `path`, which `commit` renames to `path`; left
    without a commit, the hidden folder is removed."""

    def __init__(self, path: Path):
        self.path = path
        self.partial: Path | None = None

    def __enter__(self) -> NewFolder:
        # A name no other run can hold (a folder is made only where none is); made with
        # the permissions the umask gives a new folder. (tempfile would cost a small
        # release a tenth of its time in imports.)
        while self.partial is None:
            candidate = self.path.parent / f".{self.path.name}{PARTIAL}{os.urandom(6).hex()}"
            try:
                os.mkdir(candidate, 0o777)
                self.partial = candidate
            except FileExistsError:
                continue
            except OSError as error:
                raise OutputError(f"cannot create {self.path}: {error.strerror}") from None
        return self

    def write(self, name: str, data: str | bytes, mode: int = 0o644) -> None:
        assert self.partial is not None
        try:
            write_new(self.partial / name, data, mode)
        except OutputError as error:
            # Named as the user knows it: the hidden folder is gone with the failure.
            raise OutputError(str(error).replace(str(self.partial), str(self.path))) from None

    def commit(self) -> None:
        assert self.partial is not None
        try:
            _core.rename_new(str(self.partial), str(self.path))
        except (OSError, ValueError) as error:
            raise OutputError(one_line(str(error)).removeprefix("rename new: ")) from None
        self.partial = None

    def __exit__(self, *exc: object) -> None:
        if self.partial is not None:
            import shutil

            shutil.rmtree(self.partial, ignore_errors=True)
