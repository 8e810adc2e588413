"""Releases that continue: a re-release hashes only the files that changed (the others
take their roots from the previous release, once it verified, where their metadata vouch
for them), and a release line handed over from key to key verifies from the first key.
"""

import json
import os
import shutil
import time

import pytest

from kestrum import _core, sources
from samples import handover_signed_by
from test_cli import EXIT_CANNOT_RUN, EXIT_CHECK_FAILED, EXIT_OK, log_root, ok, run, verified

KEYS = ["1a" * 32, "2b" * 32, "3c" * 32, "4d" * 32]
KEY_IDS = [_core.key_id_from_signing_key_hex(k) for k in KEYS]


def key_file(tmp_path, i):
    path = tmp_path / f"k{i}.key"
    if not path.exists():
        path.write_text(KEYS[i] + "\n")
        path.chmod(0o600)
    return path


@pytest.fixture(scope="module")
def settled(tmp_path_factory):
    """1,000 files whose times are older than the racy window before any release."""
    folder = tmp_path_factory.mktemp("continues") / "survey"
    for i in range(1000):
        path = folder / f"part-{i % 10}" / f"f{i:04d}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(100 + i))
    time.sleep(2.2)
    return folder


def hashed_bytes(walk_call):
    with _core.Progress() as progress:
        result = walk_call()
    return result, progress.bytes_done()


def write_release(made, out):
    out.mkdir()
    (out / "files.json").write_text(made.listing)
    (out / "bundle.json").write_text(made.bundle)
    if made.state:
        (out / "file-state.json").write_text(made.state)
    if made.handovers:
        (out / "handovers.json").write_text(made.handovers)
    return out


def previous_of(folder):
    optional = {name: (folder / name).read_text() if (folder / name).exists() else None
                for name in ("file-state.json", "handovers.json")}
    return sources.PreviousRelease((folder / "bundle.json").read_text(), (folder / "files.json").read_text(),
                                   optional["file-state.json"], optional["handovers.json"])


def test_a_re_release_hashes_only_what_changed_and_gives_the_same_bundle(tmp_path, settled):
    folder = tmp_path / "survey"
    shutil.copytree(settled, folder)  # copies keep their times; their change times are new
    time.sleep(2.2)
    first_walk = sources.walk_folder(str(folder), num_threads=2)
    first = write_release(sources.build_release(first_walk.entries, "s", "1", KEYS[0], issued_at="2026-12-13T10:00:00Z",
                                                walk=first_walk), tmp_path / "r1")
    changed = [folder / "part-3" / "f0003.bin", folder / "part-5" / "f0505.bin", folder / "part-9" / "f0999.bin"]
    for path in changed:
        path.write_bytes(os.urandom(path.stat().st_size + 1))
    previous = previous_of(first)
    prior = json.loads(previous.bundle)
    walk, counted = hashed_bytes(lambda: sources.walk_folder(str(folder), num_threads=2, previous=previous))
    assert walk.reused_files == 997
    assert counted == walk.hashed_bytes == sum(p.stat().st_size for p in changed)
    full, all_bytes = hashed_bytes(lambda: sources.walk_folder(str(folder), num_threads=2))
    assert full.entries == walk.entries and all_bytes == sum(e["byte_length"] for e in full.entries)
    args = dict(issued_at="2026-12-13T11:00:00Z", prior_bundle=prior)
    assert sources.build_release(walk.entries, "s", "2", KEYS[0], **args).bundle == \
        sources.build_release(full.entries, "s", "2", KEYS[0], **args).bundle


def test_the_command_reuses_and_says_so_and_rehash_hashes_everything(tmp_path, settled):
    folder = tmp_path / "survey"
    shutil.copytree(settled, folder)
    time.sleep(2.2)
    key = key_file(tmp_path, 0)
    ok("release", folder, "--dataset", "s", "--version", "1", "--key", key, "--out", tmp_path / "r1")
    (folder / "part-0" / "f0000.bin").write_bytes(b"new")
    common = ["--dataset", "s", "--version", "2", "--key", key, "--previous", tmp_path / "r1",
              "--issued-at", "2026-12-13T12:00:00Z"]
    reused = ok("release", folder, *common, "--out", tmp_path / "r2")
    assert "hashed           3 bytes; 999 files unchanged, reused" in reused
    rehashed = ok("release", folder, *common, "--rehash", "--out", tmp_path / "r2b")
    total = sum(p.stat().st_size for p in folder.rglob("*.bin"))
    assert f"hashed           {total} bytes; 0 files unchanged, reused" in rehashed
    for name in ("files.json", "bundle.json"):
        assert (tmp_path / "r2" / name).read_bytes() == (tmp_path / "r2b" / name).read_bytes()


def test_metadata_vouch_only_where_they_cannot_hide_a_change(tmp_path, settled):
    folder = tmp_path / "survey"
    shutil.copytree(settled, folder)
    time.sleep(2.2)
    (folder / "fresh.bin").write_bytes(b"written just before the release")  # racily clean below
    first_walk = sources.walk_folder(str(folder), num_threads=2)
    first = write_release(sources.build_release(first_walk.entries, "s", "1", KEYS[0], issued_at="2026-12-13T10:00:00Z",
                                                walk=first_walk), tmp_path / "r1")
    # Same size, and the modification time set back: the change time still tells.
    hidden = folder / "part-2" / "f0002.bin"
    times = hidden.stat()
    data = bytearray(hidden.read_bytes())
    data[0] ^= 1
    hidden.write_bytes(bytes(data))
    os.utime(hidden, ns=(times.st_atime_ns, times.st_mtime_ns))
    assert hidden.stat().st_mtime_ns == times.st_mtime_ns and hidden.stat().st_size == times.st_size
    walk, counted = hashed_bytes(lambda: sources.walk_folder(str(folder), num_threads=1, previous=previous_of(first)))
    fresh_size = (folder / "fresh.bin").stat().st_size
    assert counted == walk.hashed_bytes == len(data) + fresh_size  # the file set back, and the racily clean one
    assert walk.reused_files == 999
    entry = next(e for e in walk.entries if e["source_uri"] == "part-2/f0002.bin")
    import blake3
    assert entry["content_hash"] == blake3.blake3(bytes(data)).hexdigest()


@pytest.mark.parametrize("damage", ["listing", "state", "state signature", "bundle"])
def test_a_previous_release_that_does_not_verify_is_refused_before_any_reuse(tmp_path, settled, damage):
    folder = tmp_path / "survey"
    shutil.copytree(settled, folder)
    key = key_file(tmp_path, 0)
    ok("release", folder, "--dataset", "s", "--version", "1", "--key", key, "--out", tmp_path / "r1")
    first = tmp_path / "r1"
    if damage == "listing":
        text = (first / "files.json").read_text()
        (first / "files.json").write_text(text.replace('"byte_length":100,', '"byte_length":101,', 1))
    elif damage == "state":
        state = json.loads((first / "file-state.json").read_text())
        state["files"][0]["size"] += 1
        (first / "file-state.json").write_text(json.dumps(state))
    elif damage == "state signature":
        state = json.loads((first / "file-state.json").read_text())
        state["attestations"][0]["signature"] = "00" * 64
        (first / "file-state.json").write_text(json.dumps(state))
    else:
        bundle = json.loads((first / "bundle.json").read_text())
        bundle["checkpoint_manifest"]["checkpoint_log_root_hash"] = "ab" * 32
        (first / "bundle.json").write_text(json.dumps(bundle))
    done = run("release", folder, "--dataset", "s", "--version", "2", "--key", key, "--previous", first,
               "--out", tmp_path / "r2")
    assert done.returncode == EXIT_CANNOT_RUN and done.stderr.count("\n") == 1, done.stderr
    assert "previous release" in done.stderr or "prior dataset provenance bundle" in done.stderr
    assert not (tmp_path / "r2").exists()


# --- hand-overs -----------------------------------------------------------------------------


@pytest.fixture
def line(tmp_path):
    """A line of three releases: v1 by key 0, v2 by key 1, v3 by key 2, handed over twice."""
    folder = tmp_path / "survey"
    for i in range(20):
        (folder / f"f{i:02d}.bin").parent.mkdir(parents=True, exist_ok=True)
        (folder / f"f{i:02d}.bin").write_bytes(os.urandom(300 + i))
    keys = [key_file(tmp_path, i) for i in range(3)]
    ok("release", folder, "--dataset", "s", "--version", "1", "--key", keys[0], "--out", tmp_path / "v1",
       "--issued-at", "2026-12-01T00:00:00Z")
    for version, (old, new) in ((2, (0, 1)), (3, (1, 2))):
        handover = tmp_path / f"handover-{version}.json"
        said = ok("handover", tmp_path / f"v{version - 1}", "--key", keys[old], "--to", KEY_IDS[new],
                  "--effective-from", str(version), "--at", f"2026-12-0{version}T00:00:00Z", "--out", handover)
        assert f"handed over by key {KEY_IDS[old]} to key {KEY_IDS[new]}" in said
        ok("release", folder, "--dataset", "s", "--version", str(version), "--key", keys[new],
           "--previous", tmp_path / f"v{version - 1}", "--handover", handover, "--out", tmp_path / f"v{version}",
           "--issued-at", f"2026-12-0{version}T12:00:00Z")
    return folder, tmp_path


def test_a_line_handed_over_twice_verifies_from_its_first_key(line):
    folder, tmp_path = line
    v3 = tmp_path / "v3"
    assert len(json.loads((v3 / "handovers.json").read_text())) == 2
    for pinned in KEY_IDS[:3]:
        done = run("verify-release", folder, "--release", v3, "--trust", pinned)
        assert done.returncode == EXIT_OK, done.stdout
        assert "  trust            Passed" in done.stdout
    # A single file of v3, from the first key: the package carries the hand-overs.
    ok("deliver", v3, "--name", "f07.bin", "--out", tmp_path / "p.json")
    done = run("verify", tmp_path / "p.json", "--artifact", folder / "f07.bin", "--trust", KEY_IDS[0])
    assert done.returncode == EXIT_OK and verified(done.stdout), done.stdout
    # The releases before the hand-overs still verify from the first key.
    assert run("verify-release", folder, "--release", tmp_path / "v1", "--trust", KEY_IDS[0]).returncode == EXIT_OK
    # A key the line never reached is refused.
    stranger = run("verify-release", folder, "--release", v3, "--trust", KEY_IDS[3])
    assert stranger.returncode == EXIT_CHECK_FAILED and "do not reach" in stranger.stdout


def hostile_handovers(tmp_path, v3, change):
    handovers = json.loads((v3 / "handovers.json").read_text())
    change(handovers)
    forged = tmp_path / "forged.release"
    shutil.copytree(v3, forged)
    (forged / "handovers.json").write_text(json.dumps(handovers))
    return forged


@pytest.mark.parametrize("name, change, reason", [
    ("a forged successor", lambda h: h[1].update(to_key_id=KEY_IDS[3]), "hand-over 2 is not signed by key"),
    ("signed by the wrong key", lambda h: h[1].update(attestations=handover_signed_by(
        KEYS[3], "s", KEY_IDS[2], "3", "2026-12-03T00:00:00Z", KEY_IDS[1])["attestations"]),
     "hand-over 2 is not signed by key"),
    ("from a key the line had not reached", lambda h: h.__setitem__(1, handover_signed_by(
        KEYS[3], "s", KEY_IDS[2], "3", "2026-12-03T00:00:00Z")), "hand-over 2 is from key"),
    ("another line's", lambda h: h.__setitem__(1, handover_signed_by(
        KEYS[1], "other", KEY_IDS[2], "3", "2026-12-03T00:00:00Z")), "is for another release line"),
    ("one missing", lambda h: h.pop(1), "do not reach"),
])
def test_hand_overs_that_do_not_hold_are_refused(line, name, change, reason):
    folder, tmp_path = line
    forged = hostile_handovers(tmp_path, tmp_path / "v3", change)
    done = run("verify-release", folder, "--release", forged, "--trust", KEY_IDS[0])
    assert done.returncode == EXIT_CHECK_FAILED, (name, done.stdout)
    assert "  trust            Failed" in done.stdout and reason in done.stdout, (name, done.stdout)


def test_a_retired_key_and_a_handed_over_key_sign_no_more_releases(line):
    folder, tmp_path = line
    keys = [key_file(tmp_path, i) for i in range(3)]
    # Key 2 retires: the line ends.
    retire = tmp_path / "retire.json"
    ok("handover", tmp_path / "v3", "--key", keys[2], "--retire", "--effective-from", "4",
       "--at", "2026-12-04T00:00:00Z", "--out", retire)
    refused = run("release", folder, "--dataset", "s", "--version", "4", "--key", keys[2], "--previous",
                  tmp_path / "v3", "--handover", retire, "--out", tmp_path / "v4", "--issued-at", "2026-12-05T00:00:00Z")
    assert refused.returncode == EXIT_CANNOT_RUN and "retired" in refused.stderr, refused.stderr
    # A release key 2 signs after its retirement, handed to a customer who pinned key 0.
    handovers = json.loads((tmp_path / "v3" / "handovers.json").read_text()) + [json.loads(retire.read_text())]
    walk = sources.walk_folder(str(folder))
    made = sources.build_release(walk.entries, "s", "4", KEYS[2], issued_at="2026-12-05T00:00:00Z")
    late = write_release(made, tmp_path / "late")
    (late / "handovers.json").write_text(json.dumps(handovers))
    done = run("verify-release", folder, "--release", late, "--trust", KEY_IDS[0])
    assert done.returncode == EXIT_CHECK_FAILED and "issued after key" in done.stdout and "was retired" in done.stdout
    # Key 0, handed over on 2 December, signs a release on the 10th.
    made = sources.build_release(walk.entries, "s", "9", KEYS[0], issued_at="2026-12-10T00:00:00Z")
    stale = write_release(made, tmp_path / "stale")
    shutil.copy(tmp_path / "v3" / "handovers.json", stale / "handovers.json")
    done = run("verify-release", folder, "--release", stale, "--trust", KEY_IDS[0])
    assert done.returncode == EXIT_CHECK_FAILED and "handed the line over" in done.stdout


def test_a_release_by_another_key_needs_a_hand_over(line):
    folder, tmp_path = line
    done = run("release", folder, "--dataset", "s", "--version", "4", "--key", key_file(tmp_path, 3),
               "--previous", tmp_path / "v3", "--out", tmp_path / "v4")
    assert done.returncode == EXIT_CANNOT_RUN
    assert f"no hand-over from it names key {KEY_IDS[3]}: sign one with kestrum handover" in done.stderr
    wrong = run("handover", tmp_path / "v3", "--key", key_file(tmp_path, 0), "--to", KEY_IDS[3],
                "--effective-from", "4", "--out", tmp_path / "h.json")
    assert wrong.returncode == EXIT_CANNOT_RUN and "only the key that signs the line can hand it over" in wrong.stderr
    assert log_root(tmp_path / "v3")  # the line itself is untouched


# --- what a continuation may be -------------------------------------------------------------


@pytest.mark.parametrize("dataset, version, reason", [
    ("other", "4", "the previous release is of dataset s, not other: a release continues its own dataset's line"),
    ("s", "3", "version 3 is not later than the previous release's version 3"),
    ("s", "2", "version 2 is not later than the previous release's version 3"),
    ("s", "03", "version 03 is not later than the previous release's version 3"),
])
def test_a_release_continues_only_its_own_line_and_only_upwards(line, dataset, version, reason):
    folder, tmp_path = line
    out = tmp_path / "next"
    done = run("release", folder, "--dataset", dataset, "--version", version, "--key", key_file(tmp_path, 2),
               "--previous", tmp_path / "v3", "--out", out, "--issued-at", "2026-12-09T00:00:00Z")
    assert done.returncode == EXIT_CANNOT_RUN and reason in done.stderr, done.stderr
    assert not out.exists()
    # The library refuses the same, whatever key line it is given.
    entries = sources.walk_folder(str(folder)).entries
    with pytest.raises(ValueError, match=reason):
        sources.build_release(entries, dataset, version, KEYS[2], issued_at="2026-12-09T00:00:00Z",
                              prior_bundle=(tmp_path / "v3" / "bundle.json").read_text())


def test_versions_are_ordered_as_numbers(line):
    folder, tmp_path = line
    ok("release", folder, "--dataset", "s", "--version", "10", "--key", key_file(tmp_path, 2), "--previous",
       tmp_path / "v3", "--out", tmp_path / "v10", "--issued-at", "2026-12-09T00:00:00Z")
    refused = run("release", folder, "--dataset", "s", "--version", "9", "--key", key_file(tmp_path, 2),
                  "--previous", tmp_path / "v10", "--out", tmp_path / "v9", "--issued-at", "2026-12-10T00:00:00Z")
    assert refused.returncode == EXIT_CANNOT_RUN and "version 9 is not later than" in refused.stderr


@pytest.mark.parametrize("effective_from, at, reason", [
    ("3", "2026-12-08T00:00:00Z", "takes effect from version 3, which is not later than the release it follows "
                                  "(version 3)"),
    ("1", "2026-12-08T00:00:00Z", "takes effect from version 1"),
    ("4", "2026-12-03T06:00:00Z", "is not later than the release it follows (issued at 2026-12-03T12:00:00Z)"),
])
def test_a_hand_over_takes_effect_after_the_release_it_follows(line, effective_from, at, reason):
    folder, tmp_path = line
    done = run("handover", tmp_path / "v3", "--key", key_file(tmp_path, 2), "--to", KEY_IDS[3],
               "--effective-from", effective_from, "--at", at, "--out", tmp_path / "h.json")
    assert done.returncode == EXIT_CANNOT_RUN and reason in done.stderr, done.stderr
    assert not (tmp_path / "h.json").exists()


def test_a_release_before_its_hand_over_takes_effect_is_refused(line):
    folder, tmp_path = line
    ok("handover", tmp_path / "v3", "--key", key_file(tmp_path, 2), "--to", KEY_IDS[3], "--effective-from", "6",
       "--at", "2026-12-08T00:00:00Z", "--out", tmp_path / "h.json")
    done = run("release", folder, "--dataset", "s", "--version", "5", "--key", key_file(tmp_path, 3), "--previous",
               tmp_path / "v3", "--handover", tmp_path / "h.json", "--out", tmp_path / "v5",
               "--issued-at", "2026-12-09T00:00:00Z")
    assert done.returncode == EXIT_CANNOT_RUN, done.stderr
    assert f"the release is version 5, before key {KEY_IDS[3]} took the line over (from version 6)" in done.stderr


@pytest.mark.parametrize("signer, version, issued_at, reason", [
    # The new key signs a version before the one its hand-over takes effect from.
    (3, "5", "2026-12-09T00:00:00Z", "the release is version 5, before key {3} took the line over (from version 6)"),
    # The old key signs a version the hand-over gave away, dated before the hand-over.
    (2, "6", "2026-12-07T00:00:00Z", "the release is version 6, but key {2} handed the line over from version 6"),
])
def test_verification_holds_each_key_to_its_versions(line, signer, version, issued_at, reason):
    folder, tmp_path = line
    ok("handover", tmp_path / "v3", "--key", key_file(tmp_path, 2), "--to", KEY_IDS[3], "--effective-from", "6",
       "--at", "2026-12-08T00:00:00Z", "--out", tmp_path / "h.json")
    handovers = json.loads((tmp_path / "v3" / "handovers.json").read_text()) + [
        json.loads((tmp_path / "h.json").read_text())]
    # Made with the library and the key line a careless publisher could give it.
    made = sources.build_release(sources.walk_folder(str(folder)).entries, "s", version, KEYS[signer],
                                 issued_at=issued_at, prior_bundle=(tmp_path / "v3" / "bundle.json").read_text(),
                                 key_line={"handovers": handovers, "allowed_keys": [KEY_IDS[signer], KEY_IDS[2]]})
    forged = write_release(made, tmp_path / "forged")
    done = run("verify-release", folder, "--release", forged, "--trust", KEY_IDS[0])
    assert done.returncode == EXIT_CHECK_FAILED, done.stdout
    assert reason.format(*KEY_IDS) in done.stdout and "files            not checked" in done.stdout
