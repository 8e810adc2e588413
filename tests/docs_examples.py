"""The code blocks of the project's documents, and how they run.

Every fenced block names its language: `sh` and `python` blocks are examples and run;
`text` blocks are output or layout and do not. Words after the language say how a block
runs: `stand-in=s3`, `stand-in=solana` or `stand-in=dask` (it needs a bucket, a Solana
cluster or a Dask cluster: it runs against one on 127.0.0.1, with the addresses it names
replaced by the stand-in's), `stand-in=token` (it needs a PKCS#11 token: a SoftHSM2
token labelled "publisher" of its own, its user PIN in `token.pin`), or `no-run="why"`.

A document's examples run as two tracks, each in a scratch folder holding the small
dataset `survey/`: its shell blocks one after another (each in a new bash), and its
Python blocks one after another in one interpreter, as a reader would paste them.

Run as a script, `docs_examples.py OUT_DIR` writes each document's Python track to
OUT_DIR (for the type checker).
"""

from __future__ import annotations

import re
import shlex
import sys
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = ["README.md", *sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))]
RUNNABLE = {"sh", "python"}
LANGUAGES = RUNNABLE | {"text"}
STAND_INS = {"s3", "solana", "dask", "token"}

# What examples name and what replaces it when they run on this machine.
BUCKET = "s3://example-bucket"
SOLANA = "https://api.devnet.solana.com"
SCHEDULER = "tcp://scheduler:8786"


@dataclass
class Block:
    document: str
    line: int
    language: str
    text: str
    options: dict[str, str] = field(default_factory=dict)

    @property
    def where(self) -> str:
        return f"{self.document}:{self.line}"

    @property
    def runs(self) -> bool:
        return self.language in RUNNABLE and "no-run" not in self.options


def blocks(document: str) -> list[Block]:
    """The fenced blocks of `document` (a path under the project), in order."""
    found: list[Block] = []
    lines = (ROOT / document).read_text(encoding="utf-8").split("\n")
    at = 0
    while at < len(lines):
        fence = re.match(r"^(`{3,})(.*)$", lines[at])
        if not fence:
            at += 1
            continue
        words = shlex.split(fence.group(2))
        start = at + 1
        end = start
        while end < len(lines) and lines[end].rstrip() != fence.group(1):
            end += 1
        options = dict(word.split("=", 1) if "=" in word else (word, "") for word in words[1:])
        found.append(Block(document, at + 1, words[0] if words else "", "\n".join(lines[start:end]) + "\n", options))
        at = end + 1
    return found


def png(size: int, shade: int) -> bytes:
    """A grey square `size` pixels wide, as a valid PNG (what media tools read)."""
    import struct
    import zlib

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\0" + bytes((shade + x + y) % 256 for x in range(size)) for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_dataset(folder: Path) -> None:
    """The small dataset the examples release: survey/ with two tables, two images and a
    note."""
    survey = folder / "survey"
    (survey / "images").mkdir(parents=True)
    (survey / "part-0001.csv").write_text("site,depth\n" + "".join(f"s{i},{i * 7 % 100}\n" for i in range(400)))
    (survey / "part-0002.csv").write_text("site,salinity\n" + "".join(f"s{i},{i * 3 % 40}\n" for i in range(600)))
    (survey / "images" / "a.png").write_bytes(png(16, 0))
    (survey / "images" / "b.png").write_bytes(png(16, 128))
    (survey / "notes.txt").write_text("collected in the spring\n")


def substituted(text: str, bucket: str | None, solana: str | None, scheduler: str | None) -> str:
    """An example's text with the addresses it names replaced by the stand-ins'."""
    for name, value in ((BUCKET, bucket and f"s3://{bucket}"), (SOLANA, solana), (SCHEDULER, scheduler)):
        if value:
            text = text.replace(name, value)
    return text


def python_track(document: str) -> str:
    """The document's Python blocks as one module, each preceded by where it came from."""
    return "".join(f"# {b.where}\n{b.text}\n" for b in blocks(document) if b.language == "python" and b.runs)


if __name__ == "__main__":
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for document in DOCUMENTS:
        text = python_track(document)
        if text:
            (out / (re.sub(r"\W", "_", document) + ".py")).write_text(text)
