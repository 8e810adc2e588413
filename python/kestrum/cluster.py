"""Dask clusters that hash a release's files or check them: given as a client, or as a
scheduler's address to connect to for the time of the work."""

from __future__ import annotations

from kestrum.errors import Error

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any


class connected:
    """A Dask client for `scheduler` (use with `with`): the one given, or one connected to
    its address for the time of the block. `what` names the work in the message that
    says Dask is missing."""

    def __init__(self, scheduler: Any, what: str) -> None:
        self.scheduler, self.what = scheduler, what
        self.owned: Any = None

    def __enter__(self) -> Any:
        if not isinstance(self.scheduler, str):
            return self.scheduler
        try:
            from distributed import Client
        except ImportError:
            raise Error(f"{self.what} on a cluster needs Dask: pip install 'kestrum[cluster]'") from None
        self.owned = Client(self.scheduler, timeout=30)
        return self.owned.__enter__()

    def __exit__(self, *exc: object) -> None:
        if self.owned is not None:
            self.owned.__exit__(*exc)


__all__ = ["connected"]
