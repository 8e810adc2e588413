"""The `kestrum` command: argument parsing and printing over the library (`kestrum`),
which does the work. It can hash, describe, sign and release files, deliver one file of a
release with its proof, publish releases to buckets, verify what was delivered, and
anchor releases on Solana.

Exit codes: 0 when everything checked passed, 1 when a check failed, 2 when the command
could not run (bad arguments, unreadable files, malformed documents), 130 when
interrupted, 141 when the reader of standard output went away. Whatever goes wrong, one
line on stderr says what; no traceback.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys

from kestrum.cli.common import EXIT_CANNOT_RUN, EXIT_CLOSED_OUTPUT, EXIT_INTERRUPTED, UsageError
from kestrum.cli.terminal import silence_stdout, warn
from kestrum.messages import hide_keys, one_line

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import NoReturn

    # How a command group declares a command: name, help, example -> its parser.
    Command = Callable[[str, str, str], argparse.ArgumentParser]

# The modules of the command groups, in the order the help lists them, and the group of
# each command: a command line imports and builds only its own group (what the others
# cost, a fifth of a small release's time, is spent only for the help).
COMMAND_GROUPS = ("hashing", "keys", "releasing", "buckets", "checking", "anchoring", "credentials")
COMMANDS = {"hash": "hashing", "describe": "hashing", "keygen": "keys", "key": "keys", "handover": "keys",
            "release": "releasing", "deliver": "releasing", "publish": "buckets", "fetch": "buckets",
            "verify": "checking", "verify-release": "checking",
            "anchor": "anchoring", "check-anchor": "anchoring", "credentials": "credentials"}


class Formatter(argparse.RawDescriptionHelpFormatter):
    """Descriptions as written, at the terminal's width. argparse's own formatter asks
    the terminal through shutil, an import that costs a small release more than its
    flush, and asks it again for every argument declared."""

    width: int | None = None

    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                 width: int | None = None) -> None:
        if width is None:
            if Formatter.width is None:
                # As shutil.get_terminal_size: COLUMNS, else the terminal, else 80.
                try:
                    columns = int(os.environ.get("COLUMNS", "0"))
                except ValueError:
                    columns = 0
                if columns <= 0:
                    try:
                        columns = os.get_terminal_size(sys.__stdout__.fileno()).columns  # type: ignore[union-attr]
                    except (ValueError, OSError, AttributeError):
                        columns = 0
                Formatter.width = (columns if columns > 0 else 80) - 2
            width = Formatter.width
        super().__init__(prog, indent_increment, max_help_position, width)


class Parser(argparse.ArgumentParser):
    """Argument errors as one line (never the usage block), with anything that could be
    a key hidden."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{self.prog}: {hide_keys(one_line(message))} (see {self.prog} --help)")


def parser(command: str | None = None) -> Parser:
    """The command's parser: with a known `command`, only its group's commands."""
    top = Parser(prog="kestrum", description="Content provenance for data and media releases.",
                 epilog="Exit codes: 0 everything checked passed; 1 a check failed; 2 the command could not run; "
                        "130 interrupted; 141 standard output was closed.",
                 formatter_class=Formatter)
    from kestrum import __version__

    top.add_argument("--version", action="version", version=f"kestrum {__version__}")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=Parser)

    def add(name: str, help_text: str, example: str) -> argparse.ArgumentParser:
        return sub.add_parser(name, help=help_text, description=help_text, epilog=f"example:\n  {example}",
                              formatter_class=Formatter)

    for group in [COMMANDS[command]] if command in COMMANDS else COMMAND_GROUPS:
        importlib.import_module(f"kestrum.cli.{group}").register(add)
    return top


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        args = parser(argv[0] if argv else None).parse_args(argv)
    except UsageError as error:
        warn(str(error))
        return EXIT_CANNOT_RUN
    except BrokenPipeError:  # --help to a closed output
        silence_stdout()
        return EXIT_CLOSED_OUTPUT
    name = f"kestrum {args.command}"
    try:
        code: int = args.run(args)
        sys.stdout.flush()
        if "kestrum.retries" in sys.modules:  # requests a store failed and that were asked again, said once
            sys.modules["kestrum.retries"].RETRIED.report(lambda text: warn(f"{name}: {text}"))
        return code
    except BrokenPipeError:
        # The reader went away (`kestrum hash * | head -1`): nothing to say, to no one.
        silence_stdout()
        return EXIT_CLOSED_OUTPUT
    except KeyboardInterrupt:
        warn(f"{name}: interrupted")
        return EXIT_INTERRUPTED
    except MemoryError:
        warn(f"{name}: out of memory")
        return EXIT_CANNOT_RUN
    except Exception as error:  # noqa: BLE001 - whatever it is, one line and exit 2
        warn(f"{name}: {one_line(str(error)) or type(error).__name__}")
        return EXIT_CANNOT_RUN
    finally:
        # Token sessions close on every path, an interruption included.
        if "kestrum.keys" in sys.modules:
            sys.modules["kestrum.keys"].close_tokens()


__all__ = ["main", "parser"]
