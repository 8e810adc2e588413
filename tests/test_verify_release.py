"""A customer checks a whole delivered folder against its release in one command: every
listed file hashed and compared, files the release does not list found, a subset on
request, listed paths that could lead outside the folder never opened; and a one-file
package stays a few KiB however many files the release has."""

import functools
import http.server
import json
import os
import shutil
import threading

import blake3
import pytest

from kestrum import _core, sources
from test_cli import EXIT_CANNOT_RUN, EXIT_CHECK_FAILED, EXIT_OK, log_root, ok, run, verified

KEY = "6d" * 32
KEY_ID = _core.key_id_from_signing_key_hex(KEY)
ISSUED_AT = "2026-12-13T12:00:00Z"


@pytest.fixture
def delivery(tmp_path):
    """A released folder (nested, one large file) and its release, outside the folder."""
    folder = tmp_path / "survey"
    for i in range(60):
        path = folder / f"part-{i % 3}" / f"tile-{i:03d}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(i * 113))
    (folder / "big.bin").write_bytes(os.urandom((40 << 20) + 3))
    key = tmp_path / "k.key"
    key.write_text(KEY + "\n")
    key.chmod(0o600)
    out = tmp_path / "survey.release"
    ok("release", folder, "--dataset", "survey", "--version", "1", "--key", key, "--out", out)
    return folder, out


def check(folder, release_dir, *extra):
    return run("verify-release", folder, "--release", release_dir, *extra)


def findings(done) -> dict:
    """path -> state of every finding the table shows."""
    found = {}
    for line in done.stdout.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] in ("changed", "missing", "extra", "not_a_file", "unsafe_path", "unreadable"):
            found[parts[1].rstrip(":")] = parts[0]
    return found


def test_a_delivered_folder_verifies_by_root_or_by_pinned_key(delivery):
    folder, release_dir = delivery
    for trust in (["--root", log_root(release_dir)], ["--trust", KEY_ID], ["--root", log_root(release_dir),
                                                                             "--trust", KEY_ID]):
        done = check(folder, release_dir, *trust)
        assert done.returncode == EXIT_OK, done.stdout + done.stderr
        assert verified(done.stdout)
        assert "61 of 61 files checked match the release (61 listed)" in done.stdout
    report = json.loads(check(folder, release_dir, "--trust", KEY_ID, "--json").stdout)
    assert report["verified"] and report["files"] == [] and report["states"]["trust_state"] == "Passed"
    # A key that did not sign the release, a root that is not the release's.
    other = check(folder, release_dir, "--trust", "ab" * 32)
    assert other.returncode == EXIT_CHECK_FAILED and "  trust            Failed" in other.stdout
    assert f"the release is signed by key {KEY_ID}, which the hand-overs from the pinned key {'ab' * 32} do not " \
           "reach" in other.stdout
    wrong = check(folder, release_dir, "--root", "cd" * 32)
    assert wrong.returncode == EXIT_CHECK_FAILED and "  checkpoint       Failed" in wrong.stdout
    # Nothing trusted, nothing verified.
    bare = check(folder, release_dir)
    assert bare.returncode == EXIT_CANNOT_RUN and "say what you trust" in bare.stderr and bare.stdout == ""


def test_every_difference_is_named_with_its_kind(delivery, tmp_path):
    folder, release_dir = delivery
    tile = folder / "part-1" / "tile-004.bin"
    data = bytearray(tile.read_bytes())
    data[100] ^= 1
    tile.write_bytes(bytes(data))  # one byte changed
    (folder / "part-2" / "tile-005.bin").unlink()  # missing
    (folder / "part-0" / "new.bin").write_bytes(b"not released")  # extra
    os.unlink(folder / "part-0" / "tile-009.bin")
    (folder / "part-0" / "tile-009.bin").symlink_to(tmp_path / "k.key")  # a file replaced by a link
    os.unlink(folder / "part-0" / "tile-012.bin")
    os.mkfifo(folder / "part-0" / "tile-012.bin")  # ... and by a FIFO (never opened for reading)
    done = check(folder, release_dir, "--root", log_root(release_dir))
    assert done.returncode == EXIT_CHECK_FAILED and done.stderr == ""
    assert findings(done) == {"part-1/tile-004.bin": "changed", "part-2/tile-005.bin": "missing",
                              "part-0/new.bin": "extra", "part-0/tile-009.bin": "not_a_file",
                              "part-0/tile-012.bin": "not_a_file"}
    assert "  files            Failed" in done.stdout and done.stdout.splitlines()[-1] == "NOT VERIFIED"
    assert "57 of 61 files checked match the release" in done.stdout
    report = json.loads(check(folder, release_dir, "--root", log_root(release_dir), "--json").stdout)
    changed = next(f for f in report["files"] if f["state"] == "changed")
    assert changed == {"path": "part-1/tile-004.bin", "state": "changed",
                       "detail": f"holds {len(data)} bytes, content root {blake3.blake3(data).hexdigest()}; "
                                 f"the release lists {len(data)} bytes, content root "
                                 f"{blake3.blake3(bytes(data[:100]) + bytes([data[100] ^ 1]) + bytes(data[101:])).hexdigest()}"}


def test_extra_files_can_be_allowed_and_a_subset_checked(delivery):
    folder, release_dir = delivery
    root = log_root(release_dir)
    (folder / "notes.txt").write_text("an extra file")
    allowed = check(folder, release_dir, "--root", root, "--allow-extra")
    assert allowed.returncode == EXIT_OK and findings(allowed) == {"notes.txt": "extra"}
    # Changes outside the subset are neither checked nor missing nor extra.
    (folder / "part-1" / "tile-001.bin").write_bytes(b"changed")
    (folder / "part-2" / "tile-002.bin").unlink()
    subset = check(folder, release_dir, "--root", root, "--only", "part-0")
    assert subset.returncode == EXIT_OK, subset.stdout
    assert "20 of 20 files checked match the release (61 listed)" in subset.stdout
    patterns = check(folder, release_dir, "--root", root, "--only", "part-*/tile-00?.bin", "--only", "big.bin")
    assert patterns.returncode == EXIT_CHECK_FAILED
    assert findings(patterns) == {"part-1/tile-001.bin": "changed", "part-2/tile-002.bin": "missing"}
    assert "9 of 11 files checked match the release" in patterns.stdout


def test_the_release_folder_inside_the_delivery_is_not_extra(delivery, tmp_path):
    folder, release_dir = delivery
    inside = folder / "survey.release"
    shutil.copytree(release_dir, inside)
    done = check(folder, inside, "--root", log_root(release_dir))
    assert done.returncode == EXIT_OK, done.stdout


def hostile_release(tmp_path, folder, paths_and_bytes):
    """A release signed over a listing whose paths no kestrum release would write: the
    publisher's own signature covers them, so only the check can refuse them."""
    entries = [{"source_uri": path, "content_hash": blake3.blake3(data).hexdigest(), "byte_length": len(data),
                "observed_mtime": None} for path, data in paths_and_bytes]
    listing = json.dumps({"dataset_id": "d", "dataset_version": "1", "source_files": entries},
                         separators=(",", ":")) + "\n"
    # A bundle that publishes this listing, made as a publisher could make it without the
    # release functions (which refuse to write such a listing).
    key_id = _core.key_id_from_signing_key_hex(KEY)
    hash_of = {"content_root_hash": _core.blake3_hash(listing.encode()).hex()}
    common = {"schema_version": "1.0", "issued_at": ISSUED_AT, "signed_at": ISSUED_AT, "signer_id": key_id,
              "signing_key_hex": KEY, "source_manifest_id": "d/1", "source_dataset_id": "d", "source_files": entries,
              "transform_subject_id": "d/1/release", "transform_job_id": "release-d-1", "transform_stage": "release",
              "publish_subject_id": "d/1", "dataset_id": "d", "dataset_version": "1",
              "published_artifact": {"artifact_id": "files.json", "artifact_ref": "release://d/1/files.json",
                                     "media_type": "application/json", "content_descriptor_ref": None,
                                     "content_descriptor_hash": None, "snapshot_id": None, "commit_id": None,
                                     **hash_of},
              "toolchain": "kestrum", "parameters_ref": "kestrum:release", "parameters_hash": "0" * 64,
              "determinism_profile": "bitwise", "runtime_env_ref": None, "runtime_env_hash": None,
              "transform_spec_ref": "kestrum:release/v1", "transform_spec_hash": "0" * 64,
              "chunking_profile_ref": None, "chunking_profile_hash": None, "execution_manifest_ref": None,
              "execution_manifest_hash": None, "runtime_manifest_ref": None, "runtime_manifest_hash": None,
              "checkpoint_id": "release", "checkpoint_time_window": ISSUED_AT[:7],
              "verification_policy_id": "kestrum:release", "stac_refs": [], "c2pa_manifest_ref": None,
              "c2pa_manifest_hash": None, "reward_context_ref": None, "reward_context_hash": None,
              "reward_eligible": False, "trust_policy": {"allowed_keys": [key_id], "revoked_keys": [], "audit_log": []},
              "verification_mode": "full"}
    bundle = _core.build_dataset_bootstrap_bundle_json(json.dumps({"common": common,
                                                                   "bootstrap_origin_label": "hostile publisher"}))
    out = tmp_path / "hostile.release"
    out.mkdir()
    (out / "files.json").write_text(listing)
    (out / "bundle.json").write_text(bundle)
    return out


def test_listed_paths_that_could_leave_the_folder_are_never_opened(tmp_path):
    """Each hostile path names a file outside the folder whose bytes are exactly the ones
    listed: reading it would make the check pass."""
    folder, outside = tmp_path / "delivered", tmp_path / "outside"
    (folder / "part").mkdir(parents=True)
    outside.mkdir()
    secret = b"outside the delivered folder\n"
    (outside / "x.bin").write_bytes(secret)
    (tmp_path / "x.bin").write_bytes(secret)
    (folder / "linked").symlink_to(outside)  # a folder of the delivery that leads outside
    (folder / "ok.bin").write_bytes(b"inside")
    hostile = [("ok.bin", b"inside"), (str(outside / "x.bin"), secret), ("../x.bin", secret),
               ("part/../../x.bin", secret), ("linked/x.bin", secret), ("part//x.bin", secret)]
    release_dir = hostile_release(tmp_path, folder, hostile)
    done = check(folder, release_dir, "--trust", KEY_ID, "--allow-extra")
    assert done.returncode == EXIT_CHECK_FAILED, done.stdout + done.stderr
    found = findings(done)
    assert found == {str(outside / "x.bin"): "unsafe_path", "../x.bin": "unsafe_path",
                     "part/../../x.bin": "unsafe_path", "linked/x.bin": "unsafe_path",
                     "part//x.bin": "unsafe_path", "linked": "extra"}, done.stdout
    assert "1 of 6 files checked match" in done.stdout
    assert "leads through a symbolic link; it was not opened" in done.stdout


def test_packages_of_many_files_and_their_size(delivery, tmp_path):
    folder, release_dir = delivery
    out = tmp_path / "proofs"
    assert ok("deliver", release_dir, "--only", "part-1", "--out-dir", out) == f"20 packages written to {out}/\n"
    written = sorted(p.relative_to(out).as_posix() for p in out.rglob("*.proof.json"))
    assert written == [f"part-1/tile-{i:03d}.proof.json".replace(".proof", ".bin.proof") for i in range(1, 60, 3)]
    root = log_root(release_dir)
    for name in written[:3]:
        artifact = folder / name.removesuffix(".proof.json")
        assert verified(ok("verify", out / name, "--artifact", artifact, "--root", root))
    # A package names one file and needs none of the others: it is a few KiB.
    assert max((out / name).stat().st_size for name in written) < 8192
    everything = tmp_path / "all"
    assert ok("deliver", release_dir, "--all", "--out-dir", everything).startswith("61 packages written")
    refused = run("deliver", release_dir, "--only", "nothing/*", "--out-dir", tmp_path / "none")
    assert refused.returncode == EXIT_CANNOT_RUN and "no file of the release matches nothing/*" in refused.stderr
    assert not (tmp_path / "none").exists()


@pytest.mark.parametrize("files", [1_000, 30_000])
def test_a_one_file_package_grows_with_the_log_of_the_release(tmp_path, files):
    entries = [{"source_uri": f"p{i // 1000:03d}/f{i:06d}.bin", "content_hash": f"{i:064x}", "byte_length": i,
                "observed_mtime": "2026-12-13T10:00:00Z"} for i in range(files)]
    made = sources.build_release(entries, "d", "1", KEY, issued_at=ISSUED_AT)
    root = json.loads(made.bundle)["checkpoint_manifest"]["checkpoint_log_root_hash"]
    for i in (0, files // 3, files - 1):
        package = _core.release_file_package_json(made.bundle, made.listing, entries[i]["source_uri"])
        assert len(package) < 8192
        report = json.loads(_core.verify_package_report_json(package, None, root))
        states = {r["name"]: r["state"] for r in report["states"]}
        assert states["listing_state"] == "Passed" and states["checkpoint_state"] == "Passed"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def test_a_folder_served_over_http_is_checked_the_same(delivery):
    folder, release_dir = delivery
    (folder / "part-0" / "tile-003.bin").write_bytes(b"changed")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(folder)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/"
        done = check(url, release_dir, "--root", log_root(release_dir))
        assert done.returncode == EXIT_CHECK_FAILED, done.stdout + done.stderr
        assert findings(done) == {"part-0/tile-003.bin": "changed"}
        assert "60 of 61 files checked match the release" in done.stdout
    finally:
        server.shutdown()
        server.server_close()
