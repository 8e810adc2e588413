"""What kestrum raises: `Error` and the few kinds a caller may want to catch apart.

Every message is one line that names the file, object or value that failed and why;
the command prints it as it stands. A check that ran and found a fault is not an
error: it returns a `Check` whose `verified` is false (`Check.raise_for_failure`
turns it into a `VerificationError` where a pipeline should stop).
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable


class Error(Exception):
    """Something kestrum was asked could not be done; the message says what and why."""


class DocumentError(Error):
    """A document given to kestrum (bundle, listing, package, statement, hand-over,
    commitment) is missing, unreadable, or not what it claims to be."""


class KeyFileError(Error):
    """A key could not be used as given: a missing or damaged key file, a secret key
    where a public key belongs (or the other way round), a file others can read."""


class OutputError(Error):
    """An output cannot be written: it exists already (nothing is overwritten), or its
    folder is missing or not writable."""


class ReleaseError(Error):
    """A release cannot be made as asked (a name a listing cannot hold, a file that
    changed while it was read, a line that does not continue)."""


class StorageError(Error):
    """A bucket, a URL or a cluster could not be read or written; trying again later may
    succeed."""


class AnchorError(StorageError):
    """Anchoring did not complete. When the transaction was already sent (and paid
    for), `signature` names it and `committed_at` is the time to finish it with."""

    def __init__(self, message: str, signature: str | None = None, committed_at: str | None = None):
        super().__init__(message)
        self.signature = signature
        self.committed_at = committed_at


class VerificationError(Error):
    """A check ran and did not verify (raised by `Check.raise_for_failure`)."""


class KestrumWarning(UserWarning):
    """Something a caller should know that did not stop the work (a file skipped, a
    leftover of an interrupted run); given to `warnings` when no `warn` callback is."""


def warn_with(callback: Callable[[str], None] | None) -> Callable[[str], None]:
    """The callback that tells warnings: the one given, or Python's `warnings`."""
    if callback is not None:
        return callback

    def tell(text: str) -> None:
        import warnings

        warnings.warn(text, KestrumWarning, stacklevel=3)

    return tell


__all__ = ["AnchorError", "DocumentError", "Error", "KestrumWarning", "KeyFileError", "OutputError", "ReleaseError",
           "StorageError", "VerificationError", "warn_with"]
