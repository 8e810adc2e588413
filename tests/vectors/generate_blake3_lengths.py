"""Writes blake3_lengths.json: BLAKE3 digests at every chunk and subtree boundary the
core's hashing paths care about, from the reference implementation (the PyPI `blake3`
package), for inputs made as the official Bao vectors make theirs. Run it only to add
lengths; the tests check the file against the Bao vectors' own digests."""

import json
import pathlib

import blake3

KIB, MIB = 1024, 1024 * 1024


def input_bytes(n: int) -> bytes:
    counter = b"".join(i.to_bytes(4, "little") for i in range(1, n // 4 + 2))
    return counter[:n]


def lengths():
    out = {0, 1, 63, 64, 65, 11264, 13312, 31744, 102400}
    for base in (KIB, 2 * KIB, 3 * KIB, 4 * KIB, 5 * KIB, 6 * KIB, 7 * KIB, 8 * KIB, 16 * KIB, 32 * KIB, 64 * KIB,
                 128 * KIB, 256 * KIB, 512 * KIB, MIB, 2 * MIB, 4 * MIB, 8 * MIB):
        out.update({base - 1, base, base + 1})
    out.update({MIB + KIB + 1, 3 * MIB + KIB + 1, 12 * MIB + 1})
    return sorted(out)


if __name__ == "__main__":
    cases = [{"input_len": n, "hash": blake3.blake3(input_bytes(n)).hexdigest()} for n in lengths()]
    document = {
        "about": "BLAKE3 digests (default hash mode) at chunk (1 KiB) and subtree boundaries, and around the "
                 "1 MiB and 8 MiB sizes where multi-threaded hashing and read-ahead start. Input bytes: a 4-byte "
                 "little-endian counter starting at 1, cut to input_len (the pattern of the Bao vectors).",
        "cases": cases,
    }
    path = pathlib.Path(__file__).with_name("blake3_lengths.json")
    path.write_text(json.dumps(document, indent=1) + "\n")
