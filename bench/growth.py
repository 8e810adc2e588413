"""How the cost of the functions whose input can grow grows with it: time and peak memory
at sizes ten times apart, and the exponent between neighbouring sizes (1.0 is linear;
n log n shows as a little above 1). Each measurement runs in a process of its own, so its
peak memory is its own.

    python bench/growth.py            # the whole table
    python bench/growth.py CASE N     # one measurement (used by the table)
    python bench/growth.py commands   # the kestrum command alone, up to ten million files
    KESTRUM_GROWTH_PACKAGES=behind python bench/growth.py commands   # deliver --all at every size too
"""

import gc
import json
import math
import os
import shutil
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from kestrum import _core  # noqa: E402
from samples import SIGNED_AT, SIGNING_KEY, capture_session, publish_input, transform_input  # noqa: E402


def reset_peak():
    pathlib.Path("/proc/self/clear_refs").write_text("5")


def status_mib(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    return float("nan")


def artifacts(n):
    return [{"artifact_id": f"a{i}", "content_root_hash": f"{i:064x}", "content_descriptor_ref": None,
             "content_descriptor_hash": None, "media_type": "application/octet-stream"} for i in range(n)]


def source_files(n):
    return [{"source_uri": f"s3://raw/part-{i:08d}.csv", "content_hash": f"{i:064x}", "byte_length": i,
             "observed_mtime": None} for i in range(n)]


def checkpoint_case(n, work):
    text = json.dumps(artifacts(n))
    return lambda: _core.build_checkpoint_manifest_json("cp", "w", text, ["transform://t"], [], None)


def inclusion_case(n, work):
    path = work / "a0.bin"
    path.write_bytes(b"x" * 100)
    package = json.loads(_core.full_root_proof_package_json(str(path), 64, None, "a0"))
    listed = artifacts(n)
    listed[0]["content_root_hash"] = package["content_descriptor"]["content_root_hash"]
    manifest = _core.build_checkpoint_manifest_json("cp", "w", json.dumps(listed), ["transform://t"], ["sig"], None)
    text = json.dumps(package)
    return lambda: _core.build_delivery_proof_package_json(text, manifest, [], [])


def source_root_case(n, work):
    text = json.dumps(source_files(n))
    return lambda: _core.compute_source_root_hash_json(text)


def bundle_case(n, work):
    import test_dataset

    path = work / "ds-file.csv"
    path.write_bytes(test_dataset.CONTENT)
    common = test_dataset.common(path, source_files=source_files(n))
    text = json.dumps({"common": common, "bootstrap_origin_label": "first"})
    return lambda: _core.build_dataset_bootstrap_bundle_json(text)


def lineage_package(work, envelopes, refs):
    import test_delivery

    release = test_delivery.Release(work)
    manifest = test_delivery.signed_manifest(release.artifacts, refs)
    signatures = [json.dumps(json.loads(e)["attestations"][0], separators=(",", ":")) for e in envelopes]
    package = _core.build_delivery_proof_package_json(json.dumps(release.range_package), json.dumps(manifest),
                                                      envelopes, signatures)
    return package, str(release.path), manifest["checkpoint_log_root_hash"]


def delivery_case(n, work):
    """A chain: a source capture, then n - 1 transforms each from the one before."""
    capture = _core.build_capture_envelope_json(json.dumps(capture_session(subject_id="cap-0")),
                                                json.dumps([{"segment_id": "s", "payload": [1]}]), "c", SIGNING_KEY,
                                                SIGNED_AT)
    envelopes, refs = [capture], ["capture://cap-0"]
    for i in range(1, n):
        stage = transform_input(subject_id=f"tr-{i}", input_refs=[refs[-1]], output_refs=[f"out://{i}"],
                                provenance_start_mode="source_capture")
        envelopes.append(_core.build_transform_envelope_json(json.dumps(stage), "t", SIGNING_KEY, SIGNED_AT))
        refs.append(f"transform://tr-{i}")
    package, path, root = lineage_package(work, envelopes, refs)
    return lambda: _core.verify_delivery_proof_package_report_json(package, path, root)


def wide_case(m, work):
    """30 envelopes, each naming m references (the shape that was cubic)."""
    capture = _core.build_capture_envelope_json(json.dumps(capture_session(subject_id="cap-0")),
                                                json.dumps([{"segment_id": "s", "payload": [1]}]), "c", SIGNING_KEY,
                                                SIGNED_AT)
    envelopes, refs = [capture], ["capture://cap-0"]
    for i in range(1, 30):
        inputs = [f"out://{i - 1}/{k}" for k in range(m - 1)] + [refs[-1]]
        stage = transform_input(subject_id=f"tr-{i}", input_refs=inputs,
                                output_refs=[f"out://{i}/{k}" for k in range(m)], provenance_start_mode="source_capture")
        envelopes.append(_core.build_transform_envelope_json(json.dumps(stage), "t", SIGNING_KEY, SIGNED_AT))
        refs.append(f"transform://tr-{i}")
    package, path, root = lineage_package(work, envelopes, refs)
    return lambda: _core.verify_delivery_proof_package_report_json(package, path, root)


BENCH = HERE.parent / "build" / "bench"
KEY = "5b" * 32


def folder_of(n):
    """A folder of n files (empty: only their number grows), made once under build/bench."""
    folder = BENCH / f"growth-folder-{n}"
    if not (folder / ".complete").exists():
        subprocess.run(["rm", "-rf", str(folder)], check=True)
        for i in range(n):
            directory = folder / f"d{i // 1000:04d}"
            if i % 1000 == 0:
                directory.mkdir(parents=True)
            (directory / f"f{i:07d}.bin").touch()
        (folder / ".complete").touch()
    return folder


def release_case(n, work):
    """kestrum release of a folder: the walk and hash in the core, the listing and bundle."""
    from kestrum import sources

    folder = folder_of(n)

    def call():
        entries = sources.folder_entries(str(folder), num_threads=2)
        return sources.build_release(entries, "growth", "1", KEY, issued_at=SIGNED_AT)

    return call


def released(n):
    from kestrum import sources

    entries = [{"source_uri": f"d{i // 1000:04d}/f{i:07d}.bin", "content_hash": f"{i:064x}", "byte_length": i,
                "observed_mtime": SIGNED_AT} for i in range(n)]
    return sources.build_release(entries, "growth", "1", KEY, issued_at=SIGNED_AT)


def package_case(n, work):
    """The compact package of one file of a release (the listing indexed, its outboard made)."""
    made = released(n)
    name = f"d{(n // 2) // 1000:04d}/f{n // 2:07d}.bin"
    return lambda: _core.release_file_package_json(made.bundle, made.listing, name)


def verify_package_case(n, work):
    """Checking a one-file package of a release of n files (without the file)."""
    made = released(n)
    package = _core.release_file_package_json(made.bundle, made.listing, f"d{(n // 2) // 1000:04d}/f{n // 2:07d}.bin")
    root = json.loads(made.bundle)["checkpoint_manifest"]["checkpoint_log_root_hash"]
    return lambda: _core.verify_package_report_json(package, None, root)


def verify_release_case(n, work):
    """kestrum verify-release of a folder of n files against its release."""
    from kestrum import sources

    folder = folder_of(n)
    made = sources.build_release(sources.folder_entries(str(folder), num_threads=2), "growth", "1", KEY,
                                 issued_at=SIGNED_AT)
    root = json.loads(made.bundle)["checkpoint_manifest"]["checkpoint_log_root_hash"]
    options = json.dumps({"trusted_root": root, "allow_extra": True})
    return lambda: _core.verify_release_folder_json(str(folder), made.bundle, made.listing, options, 2)


CASES = {
    "build_checkpoint_manifest_json (artifacts)": (checkpoint_case, [10**3, 10**4, 10**5, 10**6]),
    "inclusion proof in a delivery package (artifacts)": (inclusion_case, [10**3, 10**4, 10**5, 10**6]),
    "compute_source_root_hash_json (entries)": (source_root_case, [10**3, 10**4, 10**5, 10**6]),
    "bootstrap bundle (source files)": (bundle_case, [10**3, 10**4, 10**5, 10**6]),
    "delivery verification (lineage envelopes)": (delivery_case, [10**2, 1200, 10**4]),
    "delivery verification, 30 envelopes (references each)": (wide_case, [60, 600, 6000]),
    "kestrum release of a folder (files)": (release_case, [10**3, 10**4, 10**5, 10**6]),
    "compact one-file package (files in the release)": (package_case, [10**3, 10**4, 10**5, 10**6]),
    "checking a one-file package (files in the release)": (verify_package_case, [10**3, 10**4, 10**5, 10**6]),
    "kestrum verify-release of a folder (files)": (verify_release_case, [10**3, 10**4, 10**5, 10**6]),
}


def folder_made(n):
    """folder_of(n), saying how long making it took when it had to be made."""
    started = time.perf_counter()
    made = not (BENCH / f"growth-folder-{n}" / ".complete").exists()
    folder = folder_of(n)
    if made:
        print(f"  (made {n} empty files in 1,000-file folders in {time.perf_counter() - started:.0f} s)", flush=True)
    return folder


def command_peak(args):
    """Seconds and peak resident MiB of one kestrum command, in a process of its own."""
    kestrum = pathlib.Path(sys.executable).with_name("kestrum")
    started = time.perf_counter()
    process = subprocess.Popen([str(kestrum), *map(str, args)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"kestrum {args[0]} failed: {process.stderr.read().decode()}")
    return seconds, usage.ru_maxrss / 1024


# The kestrum command on folders of ever more files, each command in a process of its
# own. The packages of every file (deliver --all) are made up to a million files beside
# the folders: ten million more (8 KB each, and their inodes) may not fit the disk that
# holds the folder. KESTRUM_GROWTH_PACKAGES makes them at every size:
# - "behind": each finished folder of packages is removed while the command goes on (it
#   writes them in path order), so ten million never stand on the disk at once;
# - a folder on a file system with room for them: they are made there.
# KESTRUM_GROWTH_COMMAND_SIZES ("100000 1000000") measures other sizes.
COMMAND_SIZES = [int(n) for n in os.environ.get("KESTRUM_GROWTH_COMMAND_SIZES", "100000 1000000 10000000").split()]
PACKAGES_AT = os.environ.get("KESTRUM_GROWTH_PACKAGES")
DELIVER_ALL_UP_TO = 10**7 if PACKAGES_AT else 10**6


class RemovedBehind:
    """While open: every folder of packages that deliver --all has finished (all but the
    two newest in its hidden partial folder beside `target`) is removed."""

    def __init__(self, target):
        import threading

        self.target, self.done = pathlib.Path(target), threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.done.wait(0.5):
            for partial in self.target.parent.glob(f".{self.target.name}.partial-*"):
                try:
                    names = sorted(os.listdir(partial))
                except FileNotFoundError:
                    continue
                for name in names[:-2]:
                    shutil.rmtree(partial / name, ignore_errors=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()


def exponent_since(previous, what, n, seconds):
    """The time exponent of `what` from the size measured before (and this one noted)."""
    exponent = ""
    if what in previous:
        m, t = previous[what]
        exponent = f"{math.log(seconds / t) / math.log(n / m):.2f}"
    previous[what] = (n, seconds)
    return exponent


def command_rows():
    print(f"{'kestrum command (files)':52} {'n':>9} {'seconds':>10} {'peak MiB':>9} {'exponent':>9}")
    print("-" * 93)
    key = BENCH / "growth.key"
    if not key.exists():
        command_peak(["keygen", "--out", key])
    previous = {}
    for n in COMMAND_SIZES:
        folder = folder_made(n)
        out = BENCH / f"growth-command-{n}"
        subprocess.run(["rm", "-rf", str(out)], check=True)
        out.mkdir(parents=True)
        # Every size is measured with the folder's metadata in memory, as a folder being
        # worked on has it: one untimed look at every file first (the sizes before, and
        # their packages, may have pushed this one's names and inodes out).
        subprocess.run(["find", ".", "-type", "f", "-size", "+1G"], cwd=folder, check=True, stdout=subprocess.DEVNULL)
        first, second = out / "v1.release", out / "v2.release"
        rows = [("kestrum release", ["release", folder, "--dataset", "growth", "--version", "1", "--key", key,
                                     "--out", first, "--issued-at", SIGNED_AT]),
                ("kestrum release --previous (nothing changed)",
                 ["release", folder, "--dataset", "growth", "--version", "2", "--key", key, "--previous", first,
                  "--out", second]),
                ("kestrum verify-release", ["verify-release", folder, "--release", first, "--trust", f"{key}.pub"])]
        behind = PACKAGES_AT == "behind"
        packages = out / "packages" if not PACKAGES_AT or behind else pathlib.Path(PACKAGES_AT) / f"growth-packages-{n}"
        subprocess.run(["rm", "-rf", str(packages)], check=True)
        if n <= DELIVER_ALL_UP_TO:
            rows.append(("kestrum deliver --all", ["deliver", first, "--all", "--out-dir", packages]))
        for what, args in rows:
            if behind and args[0] == "deliver":
                with RemovedBehind(packages):
                    seconds, peak = command_peak(args)
                what += " (packages removed behind it)"
            else:
                seconds, peak = command_peak(args)
            print(f"{what:52} {n:>9} {seconds:>10.2f} {peak:>9.1f} {exponent_since(previous, what, n, seconds):>9}",
                  flush=True)
        # The peer: b3sum over the same files as a shell would have it do.
        b3sum = shutil.which("b3sum")
        if b3sum:
            started = time.perf_counter()
            subprocess.run(f"find . -type f -name '*.bin' -print0 | xargs -0 -n 5000 {b3sum}", shell=True,
                           cwd=folder, check=True, stdout=subprocess.DEVNULL)
            seconds = time.perf_counter() - started
            what = "find | xargs -n 5000 b3sum (the peer)"
            print(f"{what:52} {n:>9} {seconds:>10.2f} {'':>9} {exponent_since(previous, what, n, seconds):>9}",
                  flush=True)
        sizes = {p.name: p.stat().st_size for p in first.iterdir()}
        print(f"  documents of {n} files: " + ", ".join(f"{name} {size / n:.0f} B/file" for name, size in
                                                     sorted(sizes.items()) if size > 1000), flush=True)
        subprocess.run(["rm", "-rf", str(out), str(packages)], check=True)
    print()


def measure(case, n):
    build, _ = CASES[case]
    with tempfile.TemporaryDirectory() as tmp:
        call = build(n, pathlib.Path(tmp))
        gc.collect()
        best, peak = math.inf, 0.0
        for _ in range(3 if n <= 10**5 else 1):
            reset_peak()
            base = status_mib("VmRSS")
            start = time.perf_counter()
            call()
            best = min(best, time.perf_counter() - start)
            peak = max(peak, status_mib("VmHWM") - base)
        return best, peak


def main():
    command_rows()
    print(f"{'function (what grows)':52} {'n':>9} {'seconds':>10} {'peak MiB':>9} {'exponent':>9}")
    print("-" * 93)
    for case, (_, sizes) in CASES.items():
        previous = None
        for n in sizes:
            out = subprocess.run([sys.executable, __file__, case, str(n)], capture_output=True, text=True, check=True)
            seconds, peak = map(float, out.stdout.split())
            exponent = ""
            if previous:
                exponent = f"{math.log(seconds / previous[1]) / math.log(n / previous[0]):.2f}"
            print(f"{case:52} {n:>9} {seconds:>10.4f} {peak:>9.1f} {exponent:>9}")
            previous = (n, seconds)
    print()
    print(f"{'bytes of a one-file package (files in the release)':52} {'n':>9} {'bytes':>10} {'listing':>14}")
    print("-" * 89)
    for n in [10**3, 10**4, 10**5, 10**6]:
        out = subprocess.run([sys.executable, __file__, "package size", str(n)], capture_output=True, text=True,
                             check=True)
        size, listing = map(int, out.stdout.split())
        print(f"{'compact package (kestrum_release_file_v2)':52} {n:>9} {size:>10} {listing:>14}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "package size":
        n = int(sys.argv[2])
        made = released(n)
        sizes = [len(_core.release_file_package_json(made.bundle, made.listing,
                                                     f"d{(i % n) // 1000:04d}/f{i % n:07d}.bin")) + 1
                 for i in range(0, n, max(1, n // 50))]
        print(max(sizes), len(made.listing))
    elif sys.argv[1:] == ["commands"]:
        command_rows()
    elif len(sys.argv) == 3:
        seconds, peak = measure(sys.argv[1], int(sys.argv[2]))
        print(seconds, peak)
    else:
        sys.exit(main())
