"""Mutated packages fed to `kestrum verify` in-process, as a customer's command would get
them: bytes flipped, cut, repeated; JSON values retyped, removed, repeated as duplicate
keys, nested deeper. A finding is any run that exits other than 0, 1 or 2, any exception
that escapes the command, and any exit 0 for a package that claims something other than
the original (another file, another listing, another range): a package may only verify
if it says what the original said.

    python tests/fuzz/fuzz_verify.py SECONDS [SEED]

Findings are written to build/fuzz/findings/fuzz_verify-N.json (the package bytes) and
reported; the exit status is 1 when there is one.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import pathlib
import random
import sys
import tempfile
import time
from dataclasses import dataclass

from kestrum import _core
from kestrum.cli import main

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import samples  # noqa: E402

KEY = "5e" * 32


@dataclass
class Case:
    name: str
    package: bytes
    artifact: str
    root: str


def make_cases(work: pathlib.Path) -> list[Case]:
    """A small release, and the package of one whole file and of a range of another."""
    folder = work / "survey"
    (folder / "part").mkdir(parents=True)
    rng = random.Random(1)
    (folder / "part" / "a.bin").write_bytes(rng.randbytes(3000))
    (folder / "big.bin").write_bytes(rng.randbytes((1 << 16) + 77))
    key = work / "k.key"
    key.write_text(KEY + "\n")
    key.chmod(0o600)
    release = work / "r"
    quiet(["release", str(folder), "--dataset", "d", "--version", "1", "--key", str(key), "--out", str(release),
           "--issued-at", "2026-12-13T00:00:00Z"])
    root = json.loads((release / "bundle.json").read_text())["checkpoint_manifest"]["checkpoint_log_root_hash"]
    quiet(["deliver", str(release), str(folder / "part" / "a.bin"), "--out", str(work / "full.json")])
    quiet(["deliver", str(release), str(folder / "big.bin"), "--out", str(work / "range.json"),
           "--range", "5000:9000"])
    (work / "range.bin").write_bytes((folder / "big.bin").read_bytes()[5000:9000])
    # A package as the first version wrote it (the whole listing).
    v1 = samples.release_file_package_v1(release, "part/a.bin").encode()
    return [Case("full", (work / "full.json").read_bytes(), str(folder / "part" / "a.bin"), root),
            Case("range", (work / "range.json").read_bytes(), str(work / "range.bin"), root),
            Case("whole listing", v1, str(folder / "part" / "a.bin"), root)]


def run_verify(args: list[str]) -> tuple[int, str, str]:
    """`kestrum verify ARGS` in this process: its exit code, stdout and stderr."""
    stdout = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    stderr = io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        code = main(["verify", *args])
    stdout.flush()
    return code, stdout.buffer.getvalue().decode("utf-8", "replace"), stderr.getvalue()


def quiet(args: list[str]) -> None:
    stdout = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    stderr = io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        code = main(args)
    if code != 0:
        raise RuntimeError(f"kestrum {' '.join(args)}: {stderr.getvalue()}")


def claim(package: bytes) -> tuple | None:
    """What a package says, as the core reads it: the file, its entry (the whole listing,
    or the listing's bytes of the entry and where they lie), the range of the file."""
    try:
        text = package.decode("utf-8")
        kind = "compact_file_package" if '"kestrum_release_file_v2"' in text else "release_file_package"
        value = json.loads(_core.canonical_document_json(kind, text))
    except (UnicodeDecodeError, ValueError, TypeError):
        return None
    if kind == "compact_file_package":
        delivery = value["delivery_proof_package"]
        entry = (value["listing_range"], json.dumps(delivery["verified_ranges"]),
                 delivery["content_descriptor"]["content_root_hash"])
    else:
        entry = value["file_listing"]
    proof = value["range_proof"]
    ranged = None if proof is None else (json.dumps(proof["verified_ranges"]),
                                         proof["content_descriptor"]["content_root_hash"],
                                         proof["content_descriptor"]["byte_length"])
    return value["source_uri"], entry, ranged


# --- mutations -------------------------------------------------------------------------


def mutate_bytes(rng: random.Random, data: bytes) -> bytes:
    b = bytearray(data)
    for _ in range(rng.choice([1, 1, 2, 4])):
        at = rng.randrange(len(b) + 1) if b else 0
        kind = rng.randrange(6)
        if kind == 0 and b:
            b[min(at, len(b) - 1)] ^= 1 << rng.randrange(8)
        elif kind == 1:
            b[at:at] = bytes([rng.choice(b'{}[]",:0123456789-e.\\ntrufalsn \x00\xff')])
        elif kind == 2 and b:
            del b[at:at + rng.randrange(1, 16)]
        elif kind == 3 and b:
            end = min(len(b), at + rng.randrange(1, 64))
            b[at:at] = b[at:end]
        elif kind == 4:
            del b[at:]
        else:
            b[at:at] = rng.choice([b'"\\ud800"', b"1e999", b"-0", b"18446744073709551616", b"[" * 200, b"null"])
    return bytes(b)


def paths_of(value, prefix=()):
    yield prefix
    if isinstance(value, dict):
        for k, v in value.items():
            yield from paths_of(v, prefix + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value[:8]):
            yield from paths_of(v, prefix + (i,))


def replaced(value, path, new):
    if not path:
        return new
    head, rest = path[0], path[1:]
    if isinstance(value, dict):
        out = dict(value)
        out[head] = replaced(value[head], rest, new)
        return out
    out = list(value)
    out[head] = replaced(value[head], rest, new)
    return out


def removed(value, path):
    head, rest = path[0], path[1:]
    if rest:
        return replaced(value, (head,), removed(value[head], rest))
    if isinstance(value, dict):
        return {k: v for k, v in value.items() if k != head}
    return value[:head] + value[head + 1:]


def other_value(rng: random.Random, old):
    if isinstance(old, bool):
        return not old
    if isinstance(old, int):
        return rng.choice([old + 1, old - 1, -1, 0, 2**64 - 1, 2**64, 1.5, str(old)])
    if isinstance(old, str):
        if old and rng.random() < 0.5:
            i = rng.randrange(len(old))
            return old[:i] + rng.choice("0af/.|\n\x00é") + old[i + 1:]
        return rng.choice(["", "x", old + old, None, 0, [], {}, "../" + old])
    if isinstance(old, list):
        return rng.choice([[], old + old[:1], old[::-1], "list", None])
    if isinstance(old, dict):
        return rng.choice([{}, [], None, {"x": 1, **old}])
    return rng.choice([0, "x", [], {}, True])


def mutate_json(rng: random.Random, data: bytes) -> bytes:
    value = json.loads(data)
    paths = [p for p in paths_of(value) if p]
    # The listing (or the listing's entry) travels as a JSON string inside the package:
    # mutate it as JSON too.
    inner_key = "file_listing" if "file_listing" in value else "listing_range"
    if rng.random() < 0.3 and isinstance(value.get(inner_key), str):
        listing = json.loads(value[inner_key])
        inner = [p for p in paths_of(listing) if p]
        path = rng.choice(inner)
        listing = removed(listing, path) if rng.random() < 0.3 else replaced(listing, path, other_value(
            rng, _at(listing, path)))
        value[inner_key] = json.dumps(listing, separators=(",", ":"), ensure_ascii=False)
        return json.dumps(value).encode()
    path = rng.choice(paths)
    kind = rng.randrange(5)
    if kind == 0:
        return json.dumps(removed(value, path)).encode()
    if kind == 1:
        return json.dumps(replaced(value, path, other_value(rng, _at(value, path)))).encode()
    if kind == 2:
        # A repeated key: readers that keep the last value would see another document.
        text = json.dumps(value)
        key = json.dumps(path[-1]) if isinstance(path[-1], str) else None
        if key and key + ":" in text.replace(": ", ":"):
            compact = json.dumps(value, separators=(",", ":"))
            at = compact.index(key + ":")
            return (compact[:at] + key + ':"forged",' + compact[at:]).encode()
        return text.encode()
    if kind == 3:
        return json.dumps(replaced(value, path, [_at(value, path)])).encode()
    return json.dumps(replaced(value, path, {"nested": _at(value, path)})).encode()


def _at(value, path):
    for p in path:
        value = value[p]
    return value


# --- the pass ----------------------------------------------------------------------------


def run(seconds: float, seed: int = 0, max_runs: int | None = None, findings_dir: pathlib.Path | None = None):
    """Fuzzes for `seconds` (or `max_runs` runs); returns (runs, findings)."""
    rng = random.Random(seed)
    findings: list[str] = []
    runs = 0
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        cases = make_cases(work)
        originals = {c.name: claim(c.package) for c in cases}
        target = work / "package.json"
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and (max_runs is None or runs < max_runs):
            case = rng.choice(cases)
            mutated = mutate_json(rng, case.package) if rng.random() < 0.5 else mutate_bytes(rng, case.package)
            target.write_bytes(mutated)
            runs += 1
            try:
                code, out, err = run_verify([str(target), "--artifact", case.artifact, "--root", case.root])
            except BaseException as error:  # noqa: BLE001 - escaping is the finding
                problem = f"exception escaped: {type(error).__name__}: {error}"
            else:
                problem = None
                if code not in (0, 1, 2):
                    problem = f"exit {code}"
                elif code == 2 and (err.count("\n") != 1 or "Traceback" in err):
                    problem = f"exit 2 without one line: {err!r}"
                elif code == 0 and claim(mutated) != originals[case.name]:
                    problem = "VERIFIED for a package that claims something else"
            if problem:
                findings.append(problem)
                if findings_dir is not None:
                    findings_dir.mkdir(parents=True, exist_ok=True)
                    (findings_dir / f"fuzz_verify-{len(findings)}.json").write_bytes(mutated)
    return runs, findings


if __name__ == "__main__":
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else int.from_bytes(os.urandom(4), "little")
    root = pathlib.Path(__file__).resolve().parents[2]
    runs, findings = run(seconds, seed, findings_dir=root / "build" / "fuzz" / "findings")
    print(f"fuzz_verify: {runs} runs, seed {seed}, {len(findings)} findings")
    for finding in sorted(set(findings)):
        print(f"  {finding}")
    sys.exit(1 if findings else 0)
