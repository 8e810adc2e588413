"""Files hashed through a mapping: a file truncated (or extended) while its mapped pages
are read gives the clean error or the right root, never a signal, on every thread count
and with Python's faulthandler enabled too; a bus error that is not ours still ends the
process as it would have."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from kestrum import _core

RACE = textwrap.dedent("""
    import faulthandler, os, random, sys, threading, time
    from kestrum import _core

    path, rounds, fault, work = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "faulthandler", sys.argv[4]
    # A file root, or a Bao outboard (whose root is the file's root).
    outboard = path + ".obao"
    if work == "root":
        hash_it, refusal = (lambda t: _core.blake3_hash_file_root(path, 1 << 20, t)), "hash file root"
    elif work == "batch":  # the same file twice: each hashed on a thread of its own
        def hash_it(t):
            first, second = _core.batch_blake3_hash_file_roots([path, path], 1 << 20, t)
            assert first in possible, "another root"
            return second
        refusal = "hash file root"
    else:
        hash_it, refusal = (lambda t: _core.bao_outboard_file(path, outboard, t)), "build bao outboard"
    if fault:
        faulthandler.enable()
    whole, cut = 96 << 20, 40 << 20
    with open(path, "wb") as f:
        f.write(random.Random(1).randbytes(cut))
        f.truncate(whole)  # the rest reads as zeros, also after a cut and a re-extension
    expected = _core.blake3_hash_file_root(path, 1 << 20, 2)
    with open(path, "rb") as f:
        whole_bytes = f.read()
    # A file cut or grown before it is opened is hashed as it then is.
    import blake3
    possible = {expected, blake3.blake3(whole_bytes[:cut]).digest(), blake3.blake3(whole_bytes + b"more").digest()}
    outcomes = {"root": 0, "refused": 0}
    rng = random.Random(2)
    for round in range(rounds):
        threads = [None, 1, 2, 3, 8][round % 5]
        grow = round % 4 == 3
        def disturb():
            time.sleep(rng.uniform(0, 0.03))
            if grow:
                with open(path, "ab") as f:
                    f.write(b"more")
            else:
                os.truncate(path, cut)
        other = threading.Thread(target=disturb)
        other.start()
        try:
            root = hash_it(threads)
            assert root in possible, ("another root", round, threads)
            outcomes["root"] += 1
        except OSError as error:
            assert str(error) == f"{refusal}: file changed size while it was read", str(error)
            assert not os.path.exists(outboard), "a refused outboard was left behind"
            outcomes["refused"] += 1
        other.join()
        if os.path.exists(outboard):
            os.unlink(outboard)
        os.truncate(path, whole)
        if fault:
            faulthandler.enable()  # again: it may now stand in front of kestrum's handler
    print(outcomes["root"], outcomes["refused"])
""")


@pytest.mark.parametrize("work", ["root", "batch", "outboard"])
@pytest.mark.parametrize("fault", ["plain", "faulthandler"])
def test_a_file_cut_or_grown_while_its_mapping_is_read_is_refused_cleanly(tmp_path, fault, work):
    done = subprocess.run([sys.executable, "-c", RACE, str(tmp_path / "race.bin"), "40", fault, work],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Fatal Python error" not in done.stderr
    roots, refused = map(int, done.stdout.split())
    assert roots + refused == 40 and refused > 0


FOREIGN = textwrap.dedent("""
    import faulthandler, os, signal, sys
    from kestrum import _core

    path = sys.argv[1]
    with open(path, "wb") as f:
        f.truncate(8 << 20)
    _core.blake3_hash_file_root(path, 1 << 20, 2)  # kestrum's handler is in place
    if sys.argv[2] == "faulthandler":
        faulthandler.enable()
        _core.blake3_hash_file_root(path, 1 << 20, 2)  # ... and in front of faulthandler's
    os.kill(os.getpid(), signal.SIGBUS)
    print("survived")
""")


@pytest.mark.parametrize("fault", ["plain", "faulthandler"])
def test_a_bus_error_outside_a_mapped_read_still_ends_the_process(tmp_path, fault):
    done = subprocess.run([sys.executable, "-c", FOREIGN, str(tmp_path / "f.bin"), fault], capture_output=True,
                          text=True, timeout=120)
    assert "survived" not in done.stdout
    if os.environ.get("KESTRUM_SANITIZERS"):
        # AddressSanitizer's handler was there first: it reports the bus error and exits.
        assert done.returncode != 0
        return
    assert done.returncode == -signal.SIGBUS
    if fault == "faulthandler":
        assert "Fatal Python error: Bus error" in done.stderr


@pytest.mark.parametrize("threads", [None, 1, 2, 4])
def test_files_that_cannot_be_mapped_behave_as_before(tmp_path, threads):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    outboard = str(tmp_path / "out.obao")
    works = [lambda p: _core.blake3_hash_file_root(p, 1 << 20, threads),
             lambda p: _core.batch_blake3_hash_file_roots([p, p], 1 << 20, threads),
             lambda p: _core.bao_outboard_file(p, outboard, threads)]
    for work in works:
        with pytest.raises(ValueError, match="path must point to a regular file"):
            work(str(fifo))
        # /proc files say they hold nothing and then give bytes.
        with pytest.raises(OSError, match="file changed size while it was read"):
            work("/proc/self/status")
        assert not os.path.exists(outboard)
