"""Outputs appear whole or not at all: `release`, `deliver` and `keygen` killed with SIGKILL
at random moments leave either nothing under the output's name or an output that checks
whole, and running the command again succeeds (saying what an interrupted run left
behind, if anything)."""

import json
import os
import random
import resource
import re
import signal
import subprocess
import time

import pytest

from kestrum import _core

from test_cli import EXIT_OK, kestrum_command, log_root, ok, run, verified

TRIALS = int(os.environ.get("KESTRUM_KILL_TRIALS", "20"))


@pytest.fixture(scope="module")
def survey(tmp_path_factory):
    """Enough files for a release to take a moment, and one large file to deliver."""
    root = tmp_path_factory.mktemp("kill")
    folder = root / "survey"
    rng = random.Random(3)
    for i in range(400):
        path = folder / f"p{i % 7}" / f"f{i:04d}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(rng.randrange(0, 9000)))
    (folder / "big.bin").write_bytes(rng.randbytes(48 << 20))
    key = root / "k.key"
    ok("keygen", "--out", key)
    release = root / "base.release"
    ok("release", folder, "--dataset", "s", "--version", "1", "--key", key, "--out", release)
    return {"folder": folder, "key": key, "release": release}


def killed_at_random(args, seconds: float, rng: random.Random) -> None:
    process = subprocess.Popen([*kestrum_command(), *map(str, args)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    time.sleep(rng.uniform(0, seconds))
    process.send_signal(signal.SIGKILL)
    process.wait()


def duration(args) -> float:
    started = time.monotonic()
    done = run(*args)
    assert done.returncode == EXIT_OK, done.stderr
    return time.monotonic() - started


def rerun_succeeds(args, out) -> None:
    done = run(*args)
    assert done.returncode == EXIT_OK, done.stderr
    # Whatever an interrupted run left is hidden beside the output, and named.
    for line in done.stderr.splitlines():
        assert re.fullmatch(r"kestrum \w+: .*\.partial-\w+ is left from an interrupted \w+; remove it", line), line
    assert out.exists()


def test_a_killed_release_leaves_nothing_or_a_whole_release(survey, tmp_path):
    rng = random.Random(11)
    args = lambda out: ["release", survey["folder"], "--dataset", "s", "--version", "1", "--key", survey["key"],  # noqa
                        "--out", out, "--issued-at", "2026-12-13T00:00:00Z"]
    whole = tmp_path / "whole"
    seconds = duration(args(whole))
    # The file state (what the walk saw, and when) differs from run to run; the rest not.
    expected = {name: (whole / name).read_bytes()
                for name in ("files.json", "bundle.json", "summary.txt", "release.intoto.jsonl")}
    for trial in range(TRIALS):
        out = tmp_path / f"r{trial}"
        killed_at_random(args(out), seconds * 1.2, rng)
        if out.exists():
            found = {p.name: p.read_bytes() for p in out.iterdir()}
            assert json.loads(found.pop("file-state.json"))["listing_root"] == \
                json.loads((whole / "file-state.json").read_text())["listing_root"]
            assert found == expected
        else:
            rerun_succeeds(args(out), out)
            assert (out / "bundle.json").read_bytes() == expected["bundle.json"]


def test_a_killed_deliver_leaves_nothing_or_a_package_that_verifies(survey, tmp_path):
    rng = random.Random(12)
    big = survey["folder"] / "big.bin"
    args = lambda out: ["deliver", survey["release"], big, "--out", out]  # noqa: E731
    seconds = duration(args(tmp_path / "whole.json"))
    root = log_root(survey["release"])
    for trial in range(TRIALS):
        out = tmp_path / f"p{trial}.json"
        killed_at_random(args(out), seconds * 1.2, rng)
        if not out.exists():
            rerun_succeeds(args(out), out)
        assert verified(ok("verify", out, "--artifact", big, "--root", root))
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_a_killed_keygen_leaves_nothing_or_a_whole_key(tmp_path):
    rng = random.Random(13)
    seconds = duration(["keygen", "--out", tmp_path / "whole.key"])
    for trial in range(TRIALS):
        out = tmp_path / f"k{trial}.key"
        killed_at_random(["keygen", "--out", out], seconds * 1.2, rng)
        if not out.exists():
            rerun_succeeds(["keygen", "--out", out], out)
        assert re.fullmatch(r"-----BEGIN PRIVATE KEY-----\n[A-Za-z0-9+/=]{64}\n-----END PRIVATE KEY-----\n",
                            out.read_text())
        assert out.stat().st_mode & 0o777 == 0o600
        # The public key is written after the secret: there whole, or not at all.
        public = out.with_name(out.name + ".pub")
        if public.exists():
            assert _core.key_id_from_key_file(str(public)) == _core.key_id_from_signing_key_hex(
                _core.signing_key_from_file(str(out)))


def test_a_full_disk_leaves_no_release_and_names_the_file(survey, tmp_path):
    """Writes past a size limit fail as on a full disk (EFBIG instead of ENOSPC): the
    release reports the file it could not write and leaves nothing behind."""

    def small_disk():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    out = tmp_path / "r"
    done = subprocess.run([*kestrum_command(), "release", str(survey["folder"]), "--dataset", "s", "--version", "1",
                           "--key", str(survey["key"]), "--out", str(out)], capture_output=True, text=True,
                          preexec_fn=small_disk, timeout=300)
    assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
    assert f"cannot write {out}/files.json: File too large" in done.stderr
    assert list(tmp_path.iterdir()) == []
