"""kestrum: content provenance for data and media releases.

The work is done by the native module :mod:`kestrum._core`.
"""

from kestrum import _core

__version__ = "0.1.0"

__all__ = ["_core", "__version__"]
