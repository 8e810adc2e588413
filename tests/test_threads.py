"""Long calls let other Python threads run, stop on Ctrl-C, and hash files on every core.

Whether a call holds the interpreter lock is seen from a second Python thread that
counts while the call runs: a call that gives the lock up lets it count for most of the
call, one that keeps the lock lets it count for a few switch intervals at most. A call
known to keep the lock (integer arithmetic in the interpreter) checks that the
measurement tells the two apart.
"""

import json
import math
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from kestrum import _core
from samples import SIGNED_AT, SIGNING_KEY, b3, publish_input
from standin import Adaptor, CountingListener, StandIn, clear_proxies, envelope

GIB = 1 << 30


class Counter:
    """A Python thread that counts as fast as it can while it is allowed to run."""

    def __init__(self):
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        time.sleep(0.05)
        start, begun = self.count, time.perf_counter()
        time.sleep(0.2)
        self.rate = (self.count - start) / (time.perf_counter() - begun)

    def _run(self):
        while self.running:
            self.count += 1

    def share_during(self, call):
        """The call's result, and how much of the counter's free rate it kept while the call ran."""
        before, begun = self.count, time.perf_counter()
        result = call()
        counted, elapsed = self.count - before, time.perf_counter() - begun
        return result, counted / (self.rate * elapsed)

    def stop(self):
        self.running = False
        self.thread.join()


@pytest.fixture
def counter():
    c = Counter()
    yield c
    c.stop()


def zeros_file(tmp_path_factory, size):
    """A file of `size` zero bytes that occupies no disk."""
    path = tmp_path_factory.mktemp("zeros") / "zeros.bin"
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


@pytest.fixture(scope="module")
def sparse_file(tmp_path_factory):
    return zeros_file(tmp_path_factory, 2 * GIB)


def test_a_call_that_keeps_the_lock_stops_the_other_thread(counter):
    _, share = counter.share_during(lambda: math.factorial(120_000))
    assert share < 0.2


def test_hashing_bytes_lets_other_threads_run(counter):
    data = bytes(512 << 20)
    digest, share = counter.share_during(lambda: _core.blake3_hash(data))
    assert digest == b3(data)
    assert share > 0.3


@pytest.mark.parametrize("call", [
    lambda path: _core.blake3_hash_file_root(path, 1 << 20, None),
    lambda path: _core.blake3_content_root(path, 1 << 20, 1),
    lambda path: _core.content_descriptor_json(path, 1 << 20, None, "a", None, None),
], ids=["file root", "content root", "descriptor"])
def test_reading_files_lets_other_threads_run(counter, sparse_file, call):
    _, share = counter.share_during(lambda: call(sparse_file))
    assert share > 0.3


def test_a_network_wait_lets_other_threads_run(counter):
    clear_proxies()
    cluster = StandIn(mode="today", lag=2.0)
    try:
        adaptor = Adaptor(cluster.url, timeout=30)
        env = envelope()
        result, share = counter.share_during(lambda: adaptor.commit_publish_proof(env, "2026-12-13T10:00:00Z", 0))
        assert json.loads(result)["proof_log_commitment"]["committed_envelope_hash"] == b3(env.encode()).hex()
        assert share > 0.3
    finally:
        cluster.close()


def test_results_under_eight_threads_equal_those_of_one(tmp_path):
    files = []
    for i, size in enumerate([0, 1, 1024, 1025, (1 << 20) + 1, (3 << 20) + 7, (9 << 20) + 1]):
        path = tmp_path / f"f{i}.bin"
        path.write_bytes(os.urandom(size))
        files.append(str(path))
    blobs = [os.urandom(n) for n in (0, 100, 16 << 10, (16 << 10) + 1, 3 << 20)]
    env_inputs = [json.dumps(publish_input(subject_id=f"pub-{i}")) for i in range(6)]
    jobs = (
        [lambda p=p, t=t: _core.blake3_hash_file_root(p, 4096, t) for p in files for t in (None, 1, 2, 3)]
        + [lambda p=p: _core.content_descriptor_json(p, 4096, 2, "a", None, None) for p in files]
        + [lambda p=p: _core.blake3_content_root(p, 4096, 2) for p in files]
        + [lambda t=t: _core.batch_blake3_hash_file_roots(files, 4096, t) for t in (None, 2, 8)]
        + [lambda b=b: _core.blake3_hash(b) for b in blobs]
        + [lambda: _core.batch_blake3_hash(blobs, 3)]
        + [lambda e=e: _core.build_publish_envelope_json(e, "s", SIGNING_KEY, SIGNED_AT) for e in env_inputs]
    )
    alone = [job() for job in jobs]
    with ThreadPoolExecutor(8) as pool:
        for _ in range(3):
            assert list(pool.map(lambda job: job(), jobs)) == alone
    assert alone[0] == alone[1] == alone[2] == alone[3] == b3(b"")


def test_progress_is_read_by_another_thread_while_a_file_hashes(sparse_file):
    """The counters grow while the call runs, end at exactly the bytes and files hashed,
    count only calls made on the thread that entered them, and let exceptions through."""
    progress = _core.Progress()
    seen = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            seen.append(progress.bytes_done())
            time.sleep(0.01)

    watcher = threading.Thread(target=watch, daemon=True)
    try:
        with progress as entered:
            assert entered is progress
            watcher.start()
            _core.blake3_hash_file_root(sparse_file, 4096, 2)
            # Another Python thread's work is its own, not this block's.
            other = threading.Thread(target=lambda: _core.blake3_hash_file_root(sparse_file, 4096, 1))
            other.start()
            other.join()
            with pytest.raises(OSError):
                _core.blake3_hash_file_root(sparse_file + ".missing", 4096, None)
    finally:
        done.set()
        watcher.join()
    _core.blake3_hash_file_root(sparse_file, 4096, 1)  # after the block: not counted
    assert (progress.bytes_done(), progress.files_done()) == (2 * GIB, 1)
    assert seen == sorted(seen)
    assert any(0 < n < 2 * GIB for n in seen), "no intermediate value was seen"


def test_eight_threads_on_one_ledger_keep_it_consistent():
    adaptor = _core.SolanaProofLogAdaptor("solana-local", "prog-1")
    per_thread, threads = 25, 8
    envelopes = [_core.build_publish_envelope_json(
        json.dumps(publish_input(subject_id=f"pub-{i}", checkpoint_log_root_hash=f"{i + 1:064x}")), "s", SIGNING_KEY,
        SIGNED_AT) for i in range(per_thread * threads)]
    contested = envelopes[0]

    def work(t):
        done = []
        for env in envelopes[t * per_thread:(t + 1) * per_thread]:
            result = json.loads(adaptor.commit_publish_proof(env, "22" * 32, "2026-12-13T10:00:00Z", 1765620000))
            commitment = json.dumps(result["proof_log_commitment"])
            assert adaptor.verify_publish_proof(env, commitment) is None
            done.append((env, result))
        # Every thread tries once more with an envelope that is already anchored.
        with pytest.raises(ValueError, match="anchor account already initialized"):
            adaptor.commit_publish_proof(contested, "22" * 32, "2026-12-13T10:00:00Z", 1765620000)
        return done

    with ThreadPoolExecutor(threads) as pool:
        results = [r for done in pool.map(work, range(threads)) for r in done]

    heights = sorted(r["proof_log_receipt"]["inclusion_height"] for _, r in results)
    assert heights == list(range(1, per_thread * threads + 1))
    last_env, last = max(results, key=lambda r: r[1]["proof_log_receipt"]["inclusion_height"])
    assert adaptor.chain_root_hex() == json.loads(last_env)["checkpoint_log_root_hash"]
    for env, result in results:
        tx = json.loads(adaptor.get_transaction_json(result["proof_log_commitment"]["proof_log_entry_id"]))
        assert tx["slot"] == result["proof_log_receipt"]["inclusion_height"]
        account = json.loads(adaptor.get_proof_log_account_json(result["proof_log_receipt"]["locator"]))
        assert bytes(account["anchored_envelope_hash"]).hex() == b3(env.encode()).hex()
        assert account["anchored_slot"] == tx["slot"]


# --- Ctrl-C ------------------------------------------------------------------------------

INTERRUPTED = """
import os, sys, threading, time
from kestrum import _core
{setup}
print("ready", flush=True)
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", threading.active_count(), len(os.listdir("/proc/self/task")), flush=True)
"""


def interrupted(setup, call):
    """Runs `call` in a fresh interpreter, sends it SIGINT (as Ctrl-C does) 0.5 s into the
    call: how long it took to end, and how many Python and system threads were left."""
    script = INTERRUPTED.format(setup=textwrap.dedent(setup), call=call)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        late = time.monotonic() - sent
        assert child.wait(timeout=120) == 0, child.stderr.read()
    finally:
        child.kill()
        child.wait()
    assert words and words[0] == "interrupted", words
    return late, int(words[1]), int(words[2])


@pytest.fixture(scope="module")
def huge_sparse_file(tmp_path_factory):
    """Far longer to hash than the tests wait."""
    return zeros_file(tmp_path_factory, 64 * GIB)


@pytest.mark.parametrize("call", [
    "_core.blake3_hash_file_root(PATH, 1 << 20, None)",
    "_core.blake3_hash_file_root(PATH, 1 << 20, 1)",
    "_core.blake3_hash_file_root(PATH, 1 << 20, 2)",
    "_core.batch_blake3_hash_file_roots([PATH, PATH], 1 << 20, 2)",
    "_core.blake3_content_root(PATH, 1 << 20, None)",
    "_core.content_descriptor_json(PATH, 1 << 20, None, None, None, None)",
    "_core.bao_outboard_file(PATH, PATH + '.obao', None)",
    "_core.bao_outboard_file(PATH, PATH + '.obao', 2)",
], ids=["read ahead", "one thread", "two threads", "batch", "content root", "descriptor", "outboard",
        "outboard on two threads"])
def test_ctrl_c_ends_a_long_file_hash_promptly(huge_sparse_file, call):
    late, python_threads, system_threads = interrupted(f"PATH = {huge_sparse_file!r}", call)
    assert late < 3.0
    assert (python_threads, system_threads) == (1, 1)
    assert not os.path.exists(huge_sparse_file + ".obao")  # an interrupted outboard is removed


def test_ctrl_c_ends_a_stalled_request_promptly():
    clear_proxies()
    listener = CountingListener()  # accepts connections and never answers
    try:
        late, python_threads, system_threads = interrupted(
            f"""
            ENV = {envelope()!r}
            adaptor = _core.PublicRpcSolanaProofLogAdaptor('http://127.0.0.1:{listener.port}/', timeout=60)
            """,
            "adaptor.commit_publish_proof(ENV, 't', 0)")
        assert late < 3.0
        assert (python_threads, system_threads) == (1, 1)
    finally:
        listener.close()


def test_ctrl_c_reaches_a_caller_waiting_behind_another_threads_request():
    clear_proxies()
    listener = CountingListener()
    try:
        late, python_threads, _ = interrupted(
            f"""
            ENV = {envelope()!r}
            adaptor = _core.PublicRpcSolanaProofLogAdaptor('http://127.0.0.1:{listener.port}/', timeout=60)
            def other():
                try:
                    adaptor.commit_publish_proof(ENV, 't', 0)
                except Exception:
                    pass
            busy = threading.Thread(target=other, daemon=True)
            busy.start()
            time.sleep(0.2)
            """,
            "adaptor.commit_publish_proof(ENV, 't', 0)")
        assert late < 3.0
    finally:
        listener.close()


# Under the sanitizers the forced unwinding that CPython starts (from its own,
# uninstrumented code) is reported: UBSan flags the documented `catch
# (abi::__forced_unwind&)`, and AddressSanitizer finds the unwound frames still poisoned
# when the exiting thread runs its last code.
@pytest.mark.skipif(bool(os.environ.get("KESTRUM_SANITIZERS")), reason="forced unwinding is misreported by sanitizers")
def test_daemon_threads_inside_long_calls_do_not_break_the_interpreters_exit(huge_sparse_file):
    # The interpreter ends such threads when they ask for the lock while it exits; the
    # calls they were in must unwind quietly (no abort, no worker left running).
    clear_proxies()
    listener = CountingListener()
    script = textwrap.dedent(f"""
        import threading, time
        from kestrum import _core
        PATH, ENV = {huge_sparse_file!r}, {envelope()!r}
        adaptor = _core.PublicRpcSolanaProofLogAdaptor('http://127.0.0.1:{listener.port}/', timeout=60)
        calls = [lambda: _core.blake3_hash_file_root(PATH, 1 << 20, 2),
                 lambda: _core.batch_blake3_hash_file_roots([PATH, PATH], 1 << 20, 2),
                 lambda: _core.content_descriptor_json(PATH, 1 << 20, None, None, None, None),
                 lambda: adaptor.commit_publish_proof(ENV, 't', 0),
                 lambda: adaptor.commit_publish_proof(ENV, 't', 0)]
        for call in calls:
            threading.Thread(target=call, daemon=True).start()
        time.sleep(0.5)
        """)
    try:
        for _ in range(3):
            out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
            assert (out.returncode, out.stderr) == (0, "")
    finally:
        listener.close()


# A race that ended a process with a segmentation fault when the module carried an
# unwinder of its own (a build whose C++ runtime linked LLVM's libunwind): glibc ends a
# thread through libgcc_s's unwinder, which then called the module's personality routine
# with a context of another layout. The interpreter's finalization, kept busy by an
# object slow to go, races daemon threads inside long calls that ask for the lock
# meanwhile (every 50 ms, to see Ctrl-C) and are ended there. Repeated: on that build 4
# runs in 10 crashed.
@pytest.mark.skipif(bool(os.environ.get("KESTRUM_SANITIZERS")), reason="forced unwinding is misreported by sanitizers")
def test_daemon_threads_ended_while_the_interpreter_finalizes_unwind_through_the_module(huge_sparse_file):
    script = textwrap.dedent(f"""
        import threading, time
        from kestrum import _core

        def hash_forever():
            while True:
                _core.blake3_hash_file_root({huge_sparse_file!r}, 1 << 20, 2)

        for _ in range(3):
            threading.Thread(target=hash_forever, daemon=True).start()

        class SlowToFinalize:
            def __del__(self):
                time.sleep(0.3)

        keep = SlowToFinalize()
        time.sleep(0.2)
        """)
    for run in range(20):
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert (out.returncode, out.stderr) == (0, ""), f"run {run}: exit {out.returncode}, {out.stderr[-300:]}"

