"""`python -m kestrum`: the kestrum command."""

import sys

from kestrum.cli import main

sys.exit(main())
