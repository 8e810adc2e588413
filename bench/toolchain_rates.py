"""The BLAKE3 and file-root rates of whichever kestrum._core this interpreter imports (the
wheel's, or another toolchain's build of it put first on PYTHONPATH), as JSON: what
bench.py compares between the wheel's toolchain and the one it replaced."""

import json
import os
import sys
import time

from kestrum import _core

REPEAT = 5


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main(path):
    data = os.urandom(256 << 20)
    size = os.path.getsize(path)
    rates = {
        "blake3_hash, 256 MiB": len(data) / best(lambda: _core.blake3_hash(data)) / 1e9,
        "blake3_hash_mt(data, 2), 256 MiB": len(data) / best(lambda: _core.blake3_hash_mt(data, 2)) / 1e9,
        "blake3_hash_file_root, 1 GiB": size / best(lambda: _core.blake3_hash_file_root(path, 1 << 20, 1)) / 1e9,
        "blake3_hash_file_root num_threads=2, 1 GiB":
            size / best(lambda: _core.blake3_hash_file_root(path, 1 << 20, 2)) / 1e9,
    }
    print(json.dumps({"module": _core.__file__, "rates": rates}))


if __name__ == "__main__":
    main(sys.argv[1])
