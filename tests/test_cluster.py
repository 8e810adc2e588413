"""Releases spread over a Dask cluster of worker processes: the same entries and the
same bundle bytes as one process, also when a worker is killed on the way, and files
read over HTTP through fsspec. Everything listens on 127.0.0.1."""

import functools
import http.server
import json
import os
import random
import signal
import subprocess
import sys
import threading

import pytest

from kestrum import _core, sources
from standin import clear_proxies

distributed = pytest.importorskip("distributed")

KEY = "4f" * 32
ISSUED_AT = "2026-12-13T12:00:00Z"


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A few thousand files, nested, most small, some past a chunk or a subtree."""
    root = tmp_path_factory.mktemp("cluster") / "survey"
    rng = random.Random(7)
    for i in range(2500):
        path = root / f"part-{i % 13}" / f"tile-{i:05d}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        size = rng.choice([0, 1, 1024, 1025, rng.randrange(1, 20000), (1 << 20) + 17]) if i % 50 == 0 else \
            rng.randrange(0, 6000)
        path.write_bytes(rng.randbytes(size))
    return root


@pytest.fixture(scope="module")
def client():
    clear_proxies()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as c:
            yield c


@pytest.fixture(scope="module")
def local_entries(folder):
    return sources.hash_entries(sources.release_files(str(folder)))


def test_a_cluster_gives_the_bytes_of_one_process(folder, client, local_entries, tmp_path):
    files = sources.release_files(str(folder))
    seen = []
    on_cluster = sources.hash_entries(files, client=client, on_done=lambda b, n: seen.append((b, n)))
    assert on_cluster == local_entries
    assert len(local_entries) == 2500
    total = sum(e["byte_length"] for e in local_entries)
    assert seen[-1] == (total, 2500) and seen == sorted(seen)
    one = sources.build_release(local_entries, "survey", "1", KEY, issued_at=ISSUED_AT)
    many = sources.build_release(on_cluster, "survey", "1", KEY, issued_at=ISSUED_AT)
    assert (one.listing, one.bundle) == (many.listing, many.bundle)

    # The command too: a release through the scheduler writes the same files.
    key = tmp_path / "k.key"
    key.write_text(KEY + "\n")
    key.chmod(0o600)
    outputs = {}
    for name, extra in [("local", []), ("cluster", ["--scheduler", client.scheduler.address])]:
        out = tmp_path / name
        done = subprocess.run([sys.executable, "-m", "kestrum", "release", str(folder), "--dataset", "survey",
                               "--version", "1", "--key", str(key), "--issued-at", ISSUED_AT, "--out", str(out),
                               *extra], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        outputs[name] = [(out / f).read_bytes() for f in ("files.json", "bundle.json", "summary.txt")]
    assert outputs["local"] == outputs["cluster"]


def test_a_worker_killed_during_a_release_changes_nothing(folder, client, local_entries):
    pids = client.run(os.getpid)
    victim = sorted(pids.values())[0]
    killed = threading.Event()

    def kill_once(done_bytes, done_files):
        if done_files >= 300 and not killed.is_set():
            killed.set()
            os.kill(victim, signal.SIGKILL)

    entries = sources.hash_entries(sources.release_files(str(folder)), client=client, on_done=kill_once)
    assert killed.is_set()
    assert entries == local_entries
    one = sources.build_release(local_entries, "survey", "1", KEY, issued_at=ISSUED_AT)
    survived = sources.build_release(entries, "survey", "1", KEY, issued_at=ISSUED_AT)
    assert (survived.listing, survived.bundle) == (one.listing, one.bundle)
    # The nanny brought a new worker up in its place.
    client.wait_for_workers(2, timeout=60)
    assert victim not in client.run(os.getpid).values()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def test_files_served_over_http_are_hashed_on_the_cluster(folder, client, local_entries):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(folder)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        base = f"http://127.0.0.1:{server.server_address[1]}"
        picked = [e for e in local_entries if e["byte_length"] > 1024][:40] + \
            [e for e in local_entries if e["byte_length"] == 0][:2]
        futures = client.map(sources.source_entry, [f"{base}/{e['source_uri']}" for e in picked],
                             [e["source_uri"] for e in picked], pure=False)
        remote = client.gather(futures)
        for got, want in zip(remote, picked):
            assert (got["source_uri"], got["content_hash"], got["byte_length"]) == (
                want["source_uri"], want["content_hash"], want["byte_length"])
        # One pass gives the descriptor too, equal to the file's but for the name.
        big = next(e for e in local_entries if e["byte_length"] > (1 << 20))
        entry, descriptor = sources.source_entry(f"{base}/{big['source_uri']}", big["source_uri"], describe=True)
        on_disk = json.loads(_core.content_descriptor_json(str(folder / big["source_uri"]), sources.CHUNK_SIZE, None,
                                                          "artifact", None, None))
        assert entry["content_hash"] == big["content_hash"] and descriptor == on_disk
        with pytest.raises(FileNotFoundError):
            sources.source_entry(f"{base}/no-such-file")
    finally:
        server.shutdown()
        server.server_close()


def test_an_unreadable_file_fails_the_release_by_name(tmp_path, client):
    (tmp_path / "ok.bin").write_bytes(b"ok")
    files = sources.release_files(str(tmp_path)) + [sources.ReleaseFile("gone.bin", str(tmp_path / "gone.bin"), 0)]
    with pytest.raises(sources.ReleaseError, match=f"{tmp_path / 'gone.bin'}: No such file"):
        sources.hash_entries(files, client=client)


def test_a_folder_is_checked_on_the_cluster_as_here(folder, client, local_entries, tmp_path):
    key = tmp_path / "k.key"
    key.write_text(KEY + "\n")
    key.chmod(0o600)
    made = sources.build_release(local_entries, "survey", "1", KEY, issued_at=ISSUED_AT)
    release_dir = tmp_path / "r"
    release_dir.mkdir()
    (release_dir / "files.json").write_text(made.listing)
    (release_dir / "bundle.json").write_text(made.bundle)
    root = json.loads(made.bundle)["checkpoint_manifest"]["checkpoint_log_root_hash"]
    changed = folder / local_entries[7]["source_uri"]
    original, times = changed.read_bytes(), changed.stat()
    changed.write_bytes(original + b"!")
    try:
        reports = []
        for extra in ([], ["--scheduler", client.scheduler.address]):
            done = subprocess.run([sys.executable, "-m", "kestrum", "verify-release", str(folder), "--release",
                                   str(release_dir), "--root", root, "--json", *extra], capture_output=True, text=True,
                                  timeout=300)
            assert done.returncode == 1, done.stderr
            reports.append(json.loads(done.stdout))
    finally:  # the folder is shared by this module's tests
        changed.write_bytes(original)
        os.utime(changed, ns=(times.st_atime_ns, times.st_mtime_ns))
    assert reports[0] == reports[1]
    assert [(f["path"], f["state"]) for f in reports[0]["files"]] == [(local_entries[7]["source_uri"], "changed")]
    assert reports[0]["files_passed"] == 2499


def test_batches_come_back_in_order_with_few_in_flight(folder, client, local_entries, monkeypatch):
    """The client gathers batches in the listing's order with a bounded number submitted
    ahead of the one it waits for, so it never holds every entry."""
    monkeypatch.setattr(sources, "IN_FLIGHT_PER_THREAD", 1)
    files = sources.release_files(str(folder))
    groups = sources.batches(files)
    assert len(groups) > 4
    submitted = []
    real_submit = client.submit

    def counting_submit(*args, **kwargs):
        submitted.append(args[1])
        return real_submit(*args, **kwargs)

    monkeypatch.setattr(client, "submit", counting_submit)
    window = max(2, sum(client.nthreads().values()))
    gathered = []
    for index, batch in enumerate(sources.hashed_batches(files, client)):
        assert len(submitted) <= index + window  # never more than the window ahead
        gathered.extend(batch)
    assert gathered == local_entries
    assert len(submitted) == len(groups)
