"""kestrum: content provenance for data and media releases.

The work is done by the native module :mod:`kestrum._core`.
"""

from kestrum import _core

__all__ = ["_core"]
