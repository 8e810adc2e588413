"""Runs Python examples in one interpreter, in order, as a reader would paste them: the
blocks (a JSON list of [where, text]) on standard input. A failing block is named."""

import json
import sys
import traceback

namespace: dict[str, object] = {"__name__": "__main__"}
for where, text in json.load(sys.stdin):
    try:
        exec(compile(text, where, "exec"), namespace)
    except BaseException:  # noqa: BLE001 - whatever it is, name the block
        traceback.print_exc()
        print(f"the example at {where} failed", file=sys.stderr)
        sys.exit(1)
