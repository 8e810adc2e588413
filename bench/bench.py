"""Side-by-side benchmarks of kestrum against reference implementations, in one run.

Every figure is the best of several repetitions with the inputs already in memory (or
in the page cache), and each row compares against its anchor measured in the same run.
"""

import contextlib
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
import timeit

import blake3

from kestrum import _core

MIB = 1 << 20
GIB = 1 << 30
REPEAT = 7
WORK = pathlib.Path(__file__).resolve().parent.parent / "build" / "bench"


def best_seconds(fn, repeat=REPEAT):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def per_call_ns(stmt, names, number=1_000_000):
    """Time of one call, from a statement timed in a loop (no wrapper function)."""
    return min(timeit.repeat(stmt, globals=names, number=number, repeat=REPEAT)) / number * 1e9


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, ours, anchor_name, anchor, unit, target, higher_is_better=True):
        ratio = ours / anchor if higher_is_better else anchor / ours
        self.rows.append((what, ours, anchor_name, anchor, unit, ratio, target))

    def print(self):
        head = f"{'measurement':44} {'kestrum':>14} {'anchor':>48} {'ratio':>7} {'target':>8}"
        print(head)
        print("-" * len(head))
        for what, ours, anchor_name, anchor, unit, ratio, target in self.rows:
            ok = "" if target is None else ("ok" if ratio >= target else "BELOW")
            target_text = "" if target is None else f">={target:.2f}"
            print(f"{what:44} {ours:9.2f} {unit:>4} {anchor_name + ' ' + format(anchor, '.2f') + ' ' + unit:>48} "
                  f"{ratio:6.2f}x {target_text:>8} {ok}")


def gbps(nbytes, seconds):
    return nbytes / seconds / 1e9


def cached_file(size, name="data"):
    WORK.mkdir(parents=True, exist_ok=True)
    path = WORK / f"{name}-{size}.bin"
    if not path.exists() or path.stat().st_size != size:
        block = os.urandom(64 * MIB)
        with open(path, "wb") as f:
            for _ in range(size // len(block)):
                f.write(block)
    with open(path, "rb") as f:  # bring it into the page cache
        while f.read(64 * MIB):
            pass
    return str(path)


def native_rows(table, native_bench):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
    from samples import SIGNED_AT, SIGNING_KEY, publish_input

    WORK.mkdir(parents=True, exist_ok=True)
    envelope_text = _core.build_publish_envelope_json(json.dumps(publish_input()), "signer", SIGNING_KEY, SIGNED_AT)
    (WORK / "envelope.json").write_text(envelope_text)
    out = subprocess.run([native_bench, str(WORK / "bytes.json"), str(WORK / "envelope.json")], check=True,
                         capture_output=True, text=True).stdout
    times = {}
    for line in out.strip().splitlines():
        kind, *fields = line.split("\t")
        if kind == "row":
            what, ours, anchor_name, anchor, unit = fields
            table.add(what, float(ours) / 1000, anchor_name, float(anchor) / 1000, "k" + unit, 0.90)
        else:
            name, seconds, path = fields
            times[name] = float(seconds)
    doc = (WORK / "bytes.json").read_text()
    payload = bytes(json.loads(doc)["payload"])
    py_read = best_seconds(lambda: bytes(json.loads(doc)["payload"]), repeat=3)
    py_write = best_seconds(lambda: json.dumps({"segment_id": "s", "payload": list(payload)}), repeat=3)
    table.add("JSON: read a 10 MB byte array", 1 / times["json_read_bytes"], "bytes(json.loads(doc)[...])",
              1 / py_read, "/s", 4.0)
    table.add("JSON: write a 10 MB byte array", 1 / times["json_write_bytes"], "json.dumps(list(b))", 1 / py_write,
              "/s", 5.0)
    try:
        import orjson
    except ImportError:
        return
    record = json.loads(envelope_text)
    n = 100_000
    t_orjson = best_seconds(lambda: [orjson.dumps(record) for _ in range(n)], repeat=5) / n
    table.add("JSON: write a publish envelope record", 1e-6 / times["json_write_record"], "orjson.dumps(dict)",
              1e-6 / t_orjson, "M/s", 0.80)


def envelope_rows(table):
    """Build, sign and write a publish envelope, and verify it, against pure Python."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
    import py_envelope
    from samples import SIGNED_AT, SIGNING_KEY, publish_input

    text = json.dumps(publish_input(published_artifacts=[
        {"artifact_id": f"a{i}", "content_root_hash": "ab" * 32, "content_descriptor_ref": f"d://{i}",
         "content_descriptor_hash": "cd" * 32, "media_type": "application/octet-stream"} for i in range(20)],
        primary_artifact_id="a0"))
    ours = _core.build_publish_envelope_json(text, "signer", SIGNING_KEY, SIGNED_AT)
    theirs = py_envelope.build_publish_envelope_json(text, "signer", SIGNING_KEY, SIGNED_AT)
    assert json.loads(ours)["attestations"] == json.loads(theirs)["attestations"], "the two builders disagree"
    policy = json.dumps({"allowed_keys": [json.loads(ours)["key_id"]], "revoked_keys": [], "audit_log": []})
    n = 2000
    t_ours = best_seconds(lambda: [_core.build_publish_envelope_json(text, "signer", SIGNING_KEY, SIGNED_AT)
                                   for _ in range(n)], repeat=5)
    t_py = best_seconds(lambda: [py_envelope.build_publish_envelope_json(text, "signer", SIGNING_KEY, SIGNED_AT)
                                 for _ in range(n)], repeat=5)
    table.add("build_publish_envelope_json (20 artifacts)", n / t_ours / 1000, "json + blake3 + pynacl", n / t_py / 1000,
              "k/s", None)
    t_ours = best_seconds(lambda: [_core.verify_publish_envelope_json(ours, "full", policy) for _ in range(n)], repeat=5)
    t_py = best_seconds(lambda: [py_envelope.verify_publish_envelope_json(ours, "full", policy) for _ in range(n)],
                        repeat=5)
    table.add("verify_publish_envelope_json (20 artifacts)", n / t_ours / 1000, "json + blake3 + pynacl", n / t_py / 1000,
              "k/s", None)


def anchor_rows(table, lag, runs):
    """Commit and verify on a loopback stand-in that behaves like today's clusters
    (finalization `lag` seconds after execution), against a plain Python client."""
    tests = pathlib.Path(__file__).resolve().parent.parent / "tests"
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    sys.path.insert(0, str(tests))
    import py_anchor
    from solders.keypair import Keypair
    from standin import StandIn, clear_proxies, envelope

    clear_proxies()
    standin = StandIn(mode="today", lag=lag)
    try:
        adaptor = _core.PublicRpcSolanaProofLogAdaptor(standin.url, timeout=60)
        standin.fund(adaptor.signer_pubkey())
        ours, our_requests = [], []
        for i in range(runs):
            env = envelope(subject_id=f"bench-{lag}-{i}")
            before = len(standin.requests())
            start = time.perf_counter()
            result = adaptor.commit_publish_proof(env, "t", 0)
            committed = len(standin.requests())
            adaptor.verify_publish_proof(env, result)
            ours.append(time.perf_counter() - start)
            our_requests.append(committed - before)
        client = py_anchor.Client(standin.url)
        keypair = Keypair()
        standin.fund(str(keypair.pubkey()))
        theirs, their_requests = [], []
        for i in range(runs):
            memo = json.dumps({"type": "bench", "lag": lag, "n": i}, separators=(",", ":"))
            client.requests = 0
            start = time.perf_counter()
            signature, _ = client.commit(keypair, memo)
            committed = client.requests
            client.verify(signature, memo)
            theirs.append(time.perf_counter() - start)
            their_requests.append(committed)
    finally:
        standin.close()
    table.add(f"anchor: commit + verify, {lag:g} s finalization", min(ours), "solders + urllib, 0.5 s polls",
              min(theirs), "s", None, higher_is_better=False)
    table.add(f"anchor: requests per commit, {lag:g} s finalization", max(our_requests),
              "solders + urllib, 0.5 s polls", max(their_requests), "", None, higher_is_better=False)


def small_folder(name, count, size):
    """A folder of `count` files of `size` random bytes, 100 to a subfolder, in the page
    cache."""
    folder, complete = WORK / name, WORK / f"{name}.complete"
    if not complete.exists():
        shutil.rmtree(folder, ignore_errors=True)
        for i in range(count):
            path = folder / f"d{i // 100:04d}" / f"f{i:06d}.bin"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(os.urandom(size))
        complete.write_bytes(b"")
    for path in folder.rglob("*.bin"):
        path.read_bytes()
    return folder


def cli_rows(table, b3sum):
    """The kestrum command releasing folders, against b3sum hashing the same files as a
    shell would have it do: `find | xargs b3sum`."""
    kestrum = [shutil.which("kestrum", path=os.path.dirname(sys.executable)) or "kestrum"]
    key = WORK / "bench.key"
    if not key.exists():
        subprocess.run([*kestrum, "keygen", "--out", str(key)], check=True, capture_output=True)
    big = WORK / "big-file"
    big.mkdir(exist_ok=True)
    if not (big / "data.bin").exists():
        os.link(cached_file(4 * GIB), big / "data.bin")
    cached_file(4 * GIB)

    def release(folder):
        out = WORK / "release-out"
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([*kestrum, "release", str(folder), "--dataset", "bench", "--version", "1", "--key", str(key),
                        "--out", str(out)], check=True, capture_output=True)

    def find_xargs_b3sum(folder):
        subprocess.run(f"find . -type f -name '*.bin' -print0 | xargs -0 {b3sum}", shell=True, cwd=folder,
                       check=True, capture_output=True)

    for count, size, label in ((10_000, 4096, "10,000 files of 4 KiB"), (100_000, 1024, "100,000 files of 1 KiB")):
        folder = small_folder(f"small-{count}x{size}", count, size)
        ours = best_seconds(lambda: release(folder), repeat=5)
        ref = best_seconds(lambda: find_xargs_b3sum(folder), repeat=5)
        table.add(f"kestrum release, {label}", count / ours / 1e3, "find | xargs b3sum", count / ref / 1e3, "kf/s",
                  0.8)
    # A million files of 256 bytes, as image and document sets come: the release and the
    # customer's check of the folder, against the shell's `find | xargs -n 5000 b3sum`.
    count = 1_000_000
    folder = small_folder(f"small-{count}x256", count, 256)
    ref = best_seconds(lambda: subprocess.run(f"find . -type f -name '*.bin' -print0 | xargs -0 -n 5000 {b3sum}",
                                              shell=True, cwd=folder, check=True, capture_output=True), repeat=3)
    ours = best_seconds(lambda: release(folder), repeat=3)
    table.add("kestrum release, 1,000,000 files of 256 B", count / ours / 1e3, "find | xargs -n 5000 b3sum",
              count / ref / 1e3, "kf/s", 0.9)
    released = WORK / "release-out"
    root = json.loads((released / "bundle.json").read_text())["checkpoint_manifest"]["checkpoint_log_root_hash"]
    checked = best_seconds(lambda: subprocess.run([*kestrum, "verify-release", str(folder), "--release", str(released),
                                                   "--root", root], check=True, capture_output=True), repeat=3)
    table.add("kestrum verify-release, 1,000,000 files of 256 B", count / checked / 1e3, "find | xargs -n 5000 b3sum",
              count / ref / 1e3, "kf/s", 0.9)
    ours = gbps(4 * GIB, best_seconds(lambda: release(big), repeat=3))
    ref = gbps(4 * GIB, best_seconds(lambda: subprocess.run([b3sum, str(big / "data.bin")], check=True,
                                                            capture_output=True), repeat=3))
    table.add("kestrum release, one 4 GiB cached file", ours, "b3sum (default: mmap, all cores)", ref, "GB/s", 1.0)


def big_file_rows(table, b3sum):
    """A file root, a Bao outboard and a content descriptor of one 4 GiB cached file, on 1
    and 2 threads, against b3sum (mapped and reading) on as many threads and against the
    same hash of the same bytes already in memory (the limit)."""
    path = cached_file(4 * GIB)
    size = 4 * GIB
    with open(path, "rb") as f:
        data = f.read()
    outboard = WORK / "bench.obao"

    def make_outboard(threads):
        outboard.unlink(missing_ok=True)
        _core.bao_outboard_file(path, str(outboard), threads)

    for threads in (1, 2):
        in_memory = gbps(size, best_seconds(lambda: _core.blake3_hash_mt(data, threads), repeat=3))
        mapped = gbps(size, best_seconds(lambda: subprocess.run([b3sum, "--num-threads", str(threads), path],
                                                                check=True, capture_output=True), repeat=3))
        read = gbps(size, best_seconds(lambda: subprocess.run([b3sum, "--no-mmap", "--num-threads", str(threads),
                                                               path], check=True, capture_output=True), repeat=3))
        root = gbps(size, best_seconds(lambda: _core.blake3_hash_file_root(path, 1 << 20, threads), repeat=3))
        tree = gbps(size, best_seconds(lambda: make_outboard(threads), repeat=3))
        for what, ours in ((f"file root, 4 GiB, {threads} thread(s)", root),
                           (f"bao outboard, 4 GiB, {threads} thread(s)", tree)):
            table.add(what, ours, f"b3sum --num-threads {threads} (mmap)", mapped, "GB/s", 1.0)
            table.add(what, ours, f"b3sum --no-mmap --num-threads {threads}", read, "GB/s", None)
            table.add(what, ours, f"blake3_hash_mt(bytes, {threads}) in memory", in_memory, "GB/s", 0.9)
    outboard.unlink(missing_ok=True)
    # A descriptor holds both digests: SHA-256, one sequential chain, is its limit.
    sha_in_memory = gbps(size, best_seconds(lambda: hashlib.sha256(data).digest(), repeat=3))
    del data
    descriptor = gbps(size, best_seconds(lambda: _core.content_descriptor_json(path, 1 << 20, None, None, None, None),
                                         repeat=3))
    table.add("content descriptor, 4 GiB", descriptor, "hashlib.sha256(bytes) in memory", sha_in_memory, "GB/s", 0.9)


def verify_release_rows(table, b3sum):
    """A customer's check of a delivered folder: kestrum verify-release against
    model_signing's verify (key method, offline) and against b3sum over the same files,
    on 8 files of 128 MiB and on 1,024 files of 1 MiB, all in the page cache."""
    peers = os.environ.get("KESTRUM_BENCH_PEERS")
    model_signing = pathlib.Path(peers) / "bin" / "model_signing" if peers else None
    kestrum = [sys.executable, "-m", "kestrum"]
    key = WORK / "bench.key"
    if not key.exists():
        subprocess.run([*kestrum, "keygen", "--out", str(key)], check=True, capture_output=True)
    pem = WORK / "model-signing-key.pem"
    if model_signing and not pem.exists():
        subprocess.run([str(pathlib.Path(peers) / "bin" / "python"), "-c", (
            "from cryptography.hazmat.primitives import serialization as s; "
            "from cryptography.hazmat.primitives.asymmetric import ec; import sys; k = ec.generate_private_key(ec.SECP256R1()); "
            "open(sys.argv[1], 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, s.NoEncryption())); "
            "open(sys.argv[2], 'wb').write(k.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))"),
            str(pem), str(WORK / "model-signing-key.pub")], check=True)
    for name, count, size in [("8 files of 128 MiB", 8, 128 * MIB), ("1,024 files of 1 MiB", 1024, MIB)]:
        folder = WORK / f"delivery-{count}"
        if not (folder.parent / f"{folder.name}.complete").exists():
            shutil.rmtree(folder, ignore_errors=True)
            for i in range(count):
                path = folder / f"part-{i % 8}" / f"file-{i:05d}.bin"
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(os.urandom(size))
            (folder.parent / f"{folder.name}.complete").write_bytes(b"")
        release_dir = WORK / f"delivery-{count}.release"
        shutil.rmtree(release_dir, ignore_errors=True)
        subprocess.run([*kestrum, "release", str(folder), "--dataset", "bench", "--version", "1", "--key", str(key),
                        "--out", str(release_dir)], check=True, capture_output=True)
        root = json.loads((release_dir / "bundle.json").read_text())["checkpoint_manifest"]["checkpoint_log_root_hash"]
        files = sorted(str(p) for p in folder.rglob("*.bin"))
        for f in files:
            pathlib.Path(f).read_bytes()  # into the page cache
        total = count * size
        ours = gbps(total, best_seconds(lambda: subprocess.run(
            [*kestrum, "verify-release", str(folder), "--release", str(release_dir), "--root", root], check=True,
            capture_output=True), repeat=5))
        ref = gbps(total, best_seconds(lambda: subprocess.run([b3sum, *files], check=True, capture_output=True),
                                       repeat=5))
        table.add(f"verify-release, {name}", ours, "b3sum over the same files", ref, "GB/s", 0.9)
        if model_signing:
            signature = WORK / f"delivery-{count}.sig"
            signature.unlink(missing_ok=True)
            subprocess.run([str(model_signing), "sign", "key", str(folder), "--signature", str(signature),
                            "--private_key", str(pem)], check=True, capture_output=True)
            peer = gbps(total, best_seconds(lambda: subprocess.run(
                [str(model_signing), "verify", "key", str(folder), "--signature", str(signature), "--public_key",
                 str(WORK / "model-signing-key.pub")], check=True, capture_output=True), repeat=3))
            table.add(f"verify-release, {name}", ours, "model_signing verify key", peer, "GB/s", 3.0)


def rerelease_rows(table):
    """A re-release of a 10 GiB folder (160 sparse files of 64 MiB) in which one file
    changed, reusing the previous release's roots, against a full re-hash of the folder."""
    kestrum = [sys.executable, "-m", "kestrum"]
    key = WORK / "bench.key"
    if not key.exists():
        subprocess.run([*kestrum, "keygen", "--out", str(key)], check=True, capture_output=True)
    folder = WORK / "rerelease"
    if not (WORK / "rerelease.complete").exists():
        shutil.rmtree(folder, ignore_errors=True)
        for i in range(160):
            path = folder / f"part-{i % 4}" / f"shard-{i:03d}.bin"
            path.parent.mkdir(parents=True, exist_ok=True)
            with open(path, "wb") as f:
                f.truncate(64 * MIB)
        time.sleep(2.2)  # older than the racy window before the first release
        (WORK / "rerelease.complete").write_bytes(b"")
    first = WORK / "rerelease-1.release"
    shutil.rmtree(first, ignore_errors=True)
    subprocess.run([*kestrum, "release", str(folder), "--dataset", "bench", "--version", "1", "--key", str(key),
                    "--out", str(first)], check=True, capture_output=True)
    (folder / "part-0" / "shard-000.bin").write_bytes(os.urandom(64 * MIB))  # the one file that changed

    def release_again(*extra):
        out = WORK / "rerelease-2.release"
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([*kestrum, "release", str(folder), "--dataset", "bench", "--version", "2", "--key", str(key),
                        "--previous", str(first), "--out", str(out), *extra], check=True, capture_output=True)

    ours = best_seconds(release_again, repeat=3)
    full = best_seconds(lambda: release_again("--rehash"), repeat=3)
    # Lower is better: the ratio is the full re-hash's time over the re-release's.
    table.add("re-release of 10 GiB, one 64 MiB file changed", ours, "the same release hashing every file", full, "s",
              20.0, higher_is_better=False)


def statement_rows(table):
    """A release of 1 GiB (8 files of 128 MiB, in the page cache) writing SHA-256 into its
    in-toto statement, against the same release without it and against sha256sum (and
    OpenSSL's SHA-256, which uses the CPU's SHA instructions) over the same files."""
    kestrum = [sys.executable, "-m", "kestrum"]
    key = WORK / "bench.key"
    folder = WORK / "delivery-8"
    if not (WORK / "delivery-8.complete").exists():
        return  # made by verify_release_rows
    files = sorted(str(p) for p in folder.rglob("*.bin"))
    for f in files:
        pathlib.Path(f).read_bytes()  # into the page cache
    total = sum(os.path.getsize(f) for f in files)

    def release(*extra):
        out = WORK / "statement.release"
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([*kestrum, "release", str(folder), "--dataset", "bench", "--version", "1", "--key", str(key),
                        "--out", str(out), *extra], check=True, capture_output=True)

    with_sha256 = gbps(total, best_seconds(lambda: release("--sha256"), repeat=5))
    without = gbps(total, best_seconds(release, repeat=5))
    table.add("release --sha256, 8 files of 128 MiB", with_sha256, "the same release without --sha256", without,
              "GB/s", None)
    sha256sum = shutil.which("sha256sum")
    if sha256sum:
        ref = gbps(total, best_seconds(lambda: subprocess.run([sha256sum, *files], check=True, capture_output=True),
                                       repeat=3))
        table.add("release --sha256, 8 files of 128 MiB", with_sha256, "sha256sum over the same files", ref, "GB/s",
                  0.9)
    openssl = shutil.which("openssl")
    if openssl:
        ref = gbps(total, best_seconds(lambda: subprocess.run([openssl, "dgst", "-sha256", *files], check=True,
                                                              capture_output=True), repeat=3))
        table.add("release --sha256, 8 files of 128 MiB", with_sha256, "openssl dgst -sha256 (one thread)", ref,
                  "GB/s", None)


def token_rows(table):
    """A release of 10,000 files of 4 KiB signed on a PKCS#11 token (SoftHSM2, a token of
    its own made for the run) against the same release signed with the same key from its
    file; the label says how many signatures a release asks of the signer."""
    module = "/usr/lib/softhsm/libsofthsm2.so"
    if not (os.path.exists(module) and shutil.which("softhsm2-util")):
        return
    import kestrum
    from kestrum import keys

    hsm = WORK / "hsm"
    shutil.rmtree(hsm, ignore_errors=True)
    (hsm / "tokens").mkdir(parents=True)
    conf = hsm / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {hsm / 'tokens'}\nobjectstore.backend = file\nlog.level = ERROR\n")
    pin = hsm / "pin"
    pin.write_text("bench-pin\n")
    pin.chmod(0o600)
    os.environ["SOFTHSM2_CONF"] = str(conf)
    util = ["softhsm2-util", "--token", "bench", "--pin", "bench-pin"]
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "bench", "--so-pin", "bench-so", "--pin",
                    "bench-pin"], check=True, capture_output=True)
    secret = hsm / "release.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(secret)], check=True)
    secret.chmod(0o600)
    subprocess.run([*util, "--import", str(secret), "--label", "release", "--id", "01"], check=True,
                   capture_output=True)
    on_token = kestrum.Key.load(f"pkcs11:token=bench;object=release?module-path={module}&pin-source=file:{pin}")
    from_file = kestrum.Key.load(secret)
    folder = small_folder("small-10000x4096", 10_000, 4096)
    signatures = []

    def release(key):
        out = WORK / "token-release"
        shutil.rmtree(out, ignore_errors=True)
        before = keys.signatures_made()
        kestrum.release(folder, key=key, dataset="bench", version="1", out=out, issued_at="2026-12-15T00:00:00Z")
        signatures.append(keys.signatures_made() - before)

    ours = best_seconds(lambda: release(on_token), repeat=5)
    ref = best_seconds(lambda: release(from_file), repeat=5)
    # No target: the token's signatures cost a fixed 20 to 30 ms per release here (the
    # statement and the file state, 1 to 2 MB each for 10,000 files, are handed to the
    # token whole, copied by it, and each signature is checked against the public key
    # before use), which a release of 10,000 small files (some 85 ms) shows and a large
    # one does not.
    table.add(f"release on a SoftHSM2 token, 10,000 x 4 KiB ({max(signatures)} signatures)", 10_000 / ours / 1e3,
              "the same key from its file", 10_000 / ref / 1e3, "kf/s", None)
    keys.close_tokens()


def credentials_rows(table):
    """A release of 1,000 files of 1 MiB giving every file Content Credentials (a sidecar
    C2PA manifest signed by the release key through the C2PA SDK) against the same release
    without them, and against the release with SHA-256 alone (which --c2pa implies: the
    manifests bind each file's SHA-256), so that the rest is what making the manifests
    costs."""
    try:
        import c2pa  # noqa: F401
    except ImportError:
        return
    import kestrum
    from kestrum import credentials

    folder = small_folder("c2pa-1000x1MiB", 1000, MIB)
    keys = WORK / "c2pa-keys"
    shutil.rmtree(keys, ignore_errors=True)
    keys.mkdir(parents=True)
    key = kestrum.Key.generate(keys / "release.key")
    credentials.make_root(keys / "root.key", keys / "root.pem", name="Bench root")
    credentials.issue_certificate(keys / "root.pem", keys / "root.key", key, name="Bench releases",
                                  out=keys / "chain.pem")

    def release(**extra):
        out = WORK / "c2pa-release"
        shutil.rmtree(out, ignore_errors=True)
        kestrum.release(folder, key=key, dataset="bench", version="1", out=out, issued_at="2026-12-15T00:00:00Z",
                        **extra)

    with_credentials = best_seconds(lambda: release(c2pa=keys / "chain.pem"), repeat=5)
    plain = best_seconds(release, repeat=5)
    sha256 = best_seconds(lambda: release(sha256=True), repeat=5)
    # No target: the manifests add a fixed cost per file (about 0.3 ms to build and sign one
    # through the SDK, and 12 KB written), and --c2pa adds SHA-256 to every read.
    table.add("release --c2pa, 1,000 x 1 MiB", 1000 / with_credentials, "the same release without --c2pa",
              1000 / plain, "f/s", None)
    table.add("release --c2pa, 1,000 x 1 MiB", 1000 / with_credentials, "release --sha256 (what --c2pa implies)",
              1000 / sha256, "f/s", None)


@contextlib.contextmanager
def loopback_bucket():
    """The tests' S3-protocol server on 127.0.0.1 (moto's backend, in this process), the
    environment that points the clients at it, and a new bucket in it; None where moto is
    not installed."""
    try:
        sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
        from bucket import S3Server
    except ImportError:
        yield None
        return
    server = S3Server()
    try:
        yield server, dict(os.environ, **server.environment(str(WORK))), server.new_bucket()
    finally:
        server.stop()


def objects_folder():
    """1,000 files of 1 MiB in 10 folders, made once."""
    folder = WORK / "objects-1000"
    if not (WORK / "objects-1000.complete").exists():
        shutil.rmtree(folder, ignore_errors=True)
        for i in range(1000):
            path = folder / f"part-{i % 10}" / f"object-{i:04d}.bin"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(os.urandom(MIB))
        (WORK / "objects-1000.complete").write_bytes(b"")
    return folder


def bucket_rows(table):
    """A release of 1,000 objects of 1 MiB from an S3-protocol server on 127.0.0.1 (moto's
    backend, in this process), against the same release of the same files on disk and
    against s3fs reading the objects alone (all at once: its own concurrent reads)."""
    kestrum = [sys.executable, "-m", "kestrum"]
    key = WORK / "bench.key"
    with loopback_bucket() as s3:
        if s3 is None:
            return
        server, environment, bucket = s3
        folder = objects_folder()
        files = sorted(p for p in folder.rglob("*.bin"))
        client = server.client()
        for path in files:
            client.put_object(Bucket=bucket, Key=f"objects-1000/{path.relative_to(folder).as_posix()}",
                              Body=path.read_bytes())
        total = len(files) * MIB

        def release(source):
            out = WORK / "bucket.release"
            shutil.rmtree(out, ignore_errors=True)
            subprocess.run([*kestrum, "release", str(source), "--dataset", "bench", "--version", "1", "--key",
                            str(key), "--out", str(out)], check=True, capture_output=True, env=environment)

        from_bucket = gbps(total, best_seconds(lambda: release(f"s3://{bucket}/objects-1000"), repeat=3))
        from_disk = gbps(total, best_seconds(lambda: release(folder), repeat=3))
        reader = ("import s3fs, sys; fs = s3fs.S3FileSystem(); "
                  "paths = [p for p in fs.find(sys.argv[1])]; data = fs.cat(paths); "
                  "assert sum(map(len, data.values())) == int(sys.argv[2])")
        alone = gbps(total, best_seconds(lambda: subprocess.run(
            [sys.executable, "-c", reader, f"{bucket}/objects-1000", str(total)], check=True, capture_output=True,
            env=environment), repeat=3))
        table.add("release of 1,000 objects of 1 MiB (S3, loopback)", from_bucket, "the same files on disk",
                  from_disk, "GB/s", None)
        table.add("release of 1,000 objects of 1 MiB (S3, loopback)", from_bucket, "s3fs reading the objects alone",
                  alone, "GB/s", None)


def transfer_rows(table):
    """A release of 1,000 files of 1 MiB published to a new prefix of an S3-protocol
    server on 127.0.0.1 (moto's backend, in this process; each client in a process of its
    own) against s3fs's own put of the same files, and fetched into a new folder (the
    release checked, each file hashed as it arrives) against s3fs's own parallel get of the
    same objects. The server is the bound here: it answers about as many requests a second
    whoever asks."""
    kestrum = [sys.executable, "-m", "kestrum"]
    key = WORK / "bench.key"
    with loopback_bucket() as s3:
        if s3 is None:
            return
        _, environment, bucket = s3
        folder = objects_folder()
        release = WORK / "transfer.release"
        shutil.rmtree(release, ignore_errors=True)
        subprocess.run([*kestrum, "release", str(folder), "--dataset", "bench", "--version", "1", "--key", str(key),
                        "--out", str(release)], check=True, capture_output=True)
        key_id = subprocess.run([*kestrum, "key", "show", str(key)], check=True, capture_output=True,
                                text=True).stdout.split("key id")[-1].split()[0].strip(":() ")
        total = 1000 * MIB
        runs = iter(range(1000))

        def publish():
            receipts = WORK / "transfer.receipts.jsonl"
            receipts.unlink(missing_ok=True)
            subprocess.run([*kestrum, "publish", str(release), f"s3://{bucket}/pub-{next(runs)}", "--files",
                            str(folder), "--receipts", str(receipts)], check=True, capture_output=True, env=environment)

        putter = ("import s3fs, sys; fs = s3fs.S3FileSystem(); fs.put(sys.argv[1] + '/', sys.argv[2] + '/', "
                  "recursive=True)")

        def s3fs_put():
            subprocess.run([sys.executable, "-c", putter, str(folder), f"{bucket}/put-{next(runs)}"], check=True,
                           capture_output=True, env=environment)

        ours = gbps(total, best_seconds(publish, repeat=3))
        theirs = gbps(total, best_seconds(s3fs_put, repeat=3))
        table.add("publish, 1,000 x 1 MiB (S3, loopback)", ours, "s3fs put of the same files", theirs, "GB/s", 0.9)
        published = f"s3://{bucket}/pub-0"
        target = WORK / "fetched"

        def fetch():
            shutil.rmtree(target, ignore_errors=True)
            subprocess.run([*kestrum, "fetch", f"{published}/{release.name}", str(target), "--trust", key_id],
                           check=True, capture_output=True, env=environment)

        getter = "import s3fs, sys; fs = s3fs.S3FileSystem(); fs.get(sys.argv[1] + '/', sys.argv[2] + '/', recursive=True)"

        def s3fs_get():
            shutil.rmtree(target, ignore_errors=True)
            subprocess.run([sys.executable, "-c", getter, f"{bucket}/pub-0/objects", str(target)], check=True,
                           capture_output=True, env=environment)

        ours = gbps(total, best_seconds(fetch, repeat=3))
        theirs = gbps(total, best_seconds(s3fs_get, repeat=3))
        table.add("fetch, 1,000 x 1 MiB (S3, loopback)", ours, "s3fs get of the same objects", theirs, "GB/s", 0.9)


def toolchain_rows(table, path):
    """The BLAKE3 and file-root rates of the wheel's module (zig's clang, libc++, glibc
    2.28) against the same sources built by this machine's gcc and libstdc++ (the toolchain
    the wheel used before), each measured in a process of its own in this run."""
    gcc_module = pathlib.Path(os.environ.get("KESTRUM_GCC_MODULE", WORK.parent / "gcc-module"))
    if not (gcc_module / "kestrum").is_dir():
        return
    script = str(pathlib.Path(__file__).resolve().parent / "toolchain_rates.py")

    def rates(pythonpath):
        environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        if pythonpath:
            environment["PYTHONPATH"] = pythonpath
        done = subprocess.run([sys.executable, script, path], check=True, capture_output=True, text=True,
                              env=environment)
        return json.loads(done.stdout)["rates"]

    ours = rates(None)
    theirs = rates(str(gcc_module))
    for what, rate in ours.items():
        table.add(f"{what} (wheel's toolchain)", rate, "gcc and libstdc++, same sources", theirs[what], "GB/s", 0.95)


def streaming_rows(table, path):
    """The streaming hasher fed from a reading thread (as source_entry streams a
    download), against the file root of the same cached file."""
    from kestrum import objects

    def stream(threads):
        hasher = _core.Blake3Hasher(threads)
        with open(path, "rb", buffering=0) as f:
            objects.pump(f, hasher.update)
        return hasher.digest()

    assert stream(None) == _core.blake3_hash_file_root(path, 1 << 20, None)
    for threads, target in [(None, 0.9), (2, None)]:
        ours = gbps(GIB, best_seconds(lambda: stream(threads), repeat=5))
        ref = gbps(GIB, best_seconds(lambda: _core.blake3_hash_file_root(path, 1 << 20, threads), repeat=5))
        table.add(f"Blake3Hasher num_threads={threads}, 8 MiB pieces", ours, f"file root num_threads={threads}", ref,
                  "GB/s", target)


def cluster_rows(table):
    """Source entries of 10,000 small files on a 2-worker LocalCluster (worker
    processes) against one process hashing them in one batch."""
    try:
        import distributed
    except ImportError:
        return
    from kestrum import sources

    files = sources.release_files(str(small_folder("small-10000x4096", 10_000, 4096)))
    one = best_seconds(lambda: sources.hash_entries(files, num_threads=2), repeat=3)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        sources.hash_entries(files[:100], client=client)  # workers warm
        many = best_seconds(lambda: sources.hash_entries(files, client=client), repeat=3)
    table.add("source entries of 10,000 files, 2-worker cluster", len(files) / many / 1e3, "one process, one batch",
              len(files) / one / 1e3, "kf/s", None)


def range_rows(table, path):
    """Bao outboards against file roots of the same cached file, and a verified 1 MiB
    range of a 16 GiB sparse file: proof size and verification time."""
    out = WORK / "outboard.obao"

    def outboard(threads):
        out.unlink(missing_ok=True)
        return _core.bao_outboard_file(path, str(out), threads)

    for threads, target in [(None, 0.9), (2, 0.9)]:
        ours = gbps(GIB, best_seconds(lambda: outboard(threads), repeat=5))
        ref = gbps(GIB, best_seconds(lambda: _core.blake3_hash_file_root(path, 1 << 20, threads), repeat=5))
        table.add(f"bao_outboard_file num_threads={threads}, 1 GiB", ours, f"file root num_threads={threads}", ref,
                  "GB/s", target)
    out.unlink(missing_ok=True)

    sparse = WORK / "sparse-16g.bin"
    if not sparse.exists() or sparse.stat().st_size != 16 * GIB:
        with open(sparse, "wb") as f:
            f.truncate(16 * GIB)
    sparse_outboard = WORK / "sparse-16g.obao"
    if not sparse_outboard.exists():
        _core.bao_outboard_file(str(sparse), str(sparse_outboard), 2)
    descriptor = json.dumps({
        "artifact_id": "sparse", "content_root_hash": _core.blake3_hash_file_root(str(sparse), 1 << 20, 2).hex(),
        "content_commitment_profile": "blake3_root_v1",
        "chunk_size": 1 << 20, "leaf_count": 16 * 1024, "byte_length": 16 * GIB, "media_type": "application/x-test",
        "created_at": "2026-12-13T00:00:00Z", "outboard_ref": None, "outboard_hash": None, "storage_bindings": [],
        "container_profile": None, "c2pa_hard_bindings": [{"alg": "sha256", "hash": "00" * 32}],
        "c2pa_manifest_ref": None, "c2pa_manifest_hash": None})
    start = 8 * GIB + 12345
    package = _core.bao_range_proof_package_json(descriptor, str(sparse), start, start + MIB, str(sparse_outboard))
    proof_len = len(json.loads(package)["content_proof_bytes"])
    range_bytes = bytes(MIB)
    verify = best_seconds(lambda: _core.verify_bao_range_proof_package_json(package, range_bytes))
    whole = best_seconds(lambda: _core.blake3_hash_file_root(str(sparse), 1 << 20, 2), repeat=1)
    table.add("1 MiB range of 16 GiB: proof size", proof_len / 1024, "full root: the whole artifact", 16 * MIB,
              "KiB", None, higher_is_better=False)
    table.add("1 MiB range of 16 GiB: verification", verify * 1e3, "full root: hash 16 GiB, 2 threads", whole * 1e3,
              "ms", None, higher_is_better=False)


def main(native_bench=None):
    table = Table()

    data = os.urandom(256 * MIB)
    n = len(data)
    ref1 = gbps(n, best_seconds(lambda: blake3.blake3(data, max_threads=1).digest()))
    ours1 = gbps(n, best_seconds(lambda: _core.blake3_hash(data)))
    table.add("blake3_hash, 256 MiB", ours1, "blake3 (PyPI) max_threads=1", ref1, "GB/s", 0.95)
    mt1 = gbps(n, best_seconds(lambda: _core.blake3_hash_mt(data, 1)))
    table.add("blake3_hash_mt(data, 1), 256 MiB", mt1, "blake3 (PyPI) max_threads=1", ref1, "GB/s", 0.95)
    ref2 = gbps(n, best_seconds(lambda: blake3.blake3(data, max_threads=2).digest()))
    mt2 = gbps(n, best_seconds(lambda: _core.blake3_hash_mt(data, 2)))
    table.add("blake3_hash_mt(data, 2), 256 MiB", mt2, "blake3 (PyPI) max_threads=2", ref2, "GB/s", None)
    table.add("blake3_hash_mt(data, 2) vs our one thread", mt2, "blake3_hash", ours1, "GB/s", 1.85)
    assert _core.blake3_hash_mt(data, 2) == blake3.blake3(data).digest()
    del data

    path = cached_file(GIB)
    b3sum = shutil.which("b3sum")
    ours_file = gbps(GIB, best_seconds(lambda: _core.blake3_hash_file_root(path, 1 << 20, None), repeat=5))
    if b3sum:
        cmd = [b3sum, "--no-mmap", "--num-threads", "1", path]
        ref_file = gbps(GIB, best_seconds(lambda: subprocess.run(cmd, check=True, capture_output=True), repeat=5))
        table.add("blake3_hash_file_root, 1 GiB cached file", ours_file, "b3sum --no-mmap --num-threads 1", ref_file,
                  "GB/s", 1.05)

    # Every core for one file: several threads read and hash blocks of it.
    one_thread = gbps(GIB, best_seconds(lambda: _core.blake3_hash_file_root(path, 1 << 20, 1), repeat=5))
    two_threads = gbps(GIB, best_seconds(lambda: _core.blake3_hash_file_root(path, 1 << 20, 2), repeat=5))
    table.add("blake3_hash_file_root num_threads=2, 1 GiB", two_threads, "num_threads=1", one_thread, "GB/s", 1.8)
    if b3sum:
        ref_default = gbps(GIB, best_seconds(lambda: subprocess.run([b3sum, path], check=True, capture_output=True),
                                             repeat=5))
        table.add("blake3_hash_file_root num_threads=2, 1 GiB", two_threads, "b3sum (default: mmap, all cores)",
                  ref_default, "GB/s", 1.0)
        cmd = [b3sum, "--no-mmap", path]
        ref_read = gbps(GIB, best_seconds(lambda: subprocess.run(cmd, check=True, capture_output=True), repeat=5))
        table.add("blake3_hash_file_root num_threads=2, 1 GiB", two_threads, "b3sum --no-mmap (reads, as we do)",
                  ref_read, "GB/s", None)

    # Two Python threads, one file each: the calls run without the interpreter lock.
    halves = [cached_file(GIB // 2, name) for name in ("a", "b")]

    def both_on_two_threads():
        threads = [threading.Thread(target=_core.blake3_hash_file_root, args=(h, 1 << 20, 1)) for h in halves]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    sequential = gbps(GIB, best_seconds(lambda: [_core.blake3_hash_file_root(h, 1 << 20, 1) for h in halves],
                                        repeat=5))
    parallel = gbps(GIB, best_seconds(both_on_two_threads, repeat=5))
    table.add("2 Python threads, 2 x 512 MiB file roots", parallel, "the same on 1 Python thread", sequential, "GB/s",
              1.8)

    def sha256_file():
        with open(path, "rb") as f:
            return hashlib.file_digest(f, "sha256").digest()

    def sha256_then_blake3():
        sha256_file()
        with open(path, "rb") as f:
            return hashlib.file_digest(f, lambda: blake3.blake3(max_threads=1)).digest()

    descriptor = gbps(GIB, best_seconds(lambda: _core.content_descriptor_json(path, 1 << 20, None, None, None, None),
                                        repeat=5))
    sha_only = gbps(GIB, best_seconds(sha256_file, repeat=5))
    sha_and_blake3 = gbps(GIB, best_seconds(sha256_then_blake3, repeat=3))
    table.add("content_descriptor_json, 1 GiB cached file", descriptor, "hashlib.file_digest sha256", sha_only,
              "GB/s", 0.90)
    table.add("content_descriptor_json, 1 GiB cached file", descriptor, "file_digest sha256, then blake3",
              sha_and_blake3, "GB/s", None)

    if native_bench:
        native_rows(table, native_bench)

    streaming_rows(table, path)
    range_rows(table, path)
    toolchain_rows(table, path)
    if b3sum:
        big_file_rows(table, b3sum)
        cli_rows(table, b3sum)
        verify_release_rows(table, b3sum)
        statement_rows(table)
        token_rows(table)
        credentials_rows(table)
        bucket_rows(table)
        transfer_rows(table)
        rerelease_rows(table)
        cluster_rows(table)
    envelope_rows(table)
    anchor_rows(table, lag=3.0, runs=3)
    anchor_rows(table, lag=13.0, runs=1)  # about what devnet and mainnet take today

    names = {"blake3_hash": _core.blake3_hash, "sha256": hashlib.sha256, "empty": b""}
    ours_ns = per_call_ns("blake3_hash(empty)", names)
    sha_ns = per_call_ns("sha256(empty).digest()", names)
    # Lower is better: the ratio is the anchor's time over ours (target: ours <= 0.25x).
    table.add("blake3_hash(b'') per call", ours_ns, "hashlib.sha256(b'').digest()", sha_ns, "ns", 4.0,
              higher_is_better=False)

    table.print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else None))
