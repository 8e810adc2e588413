"""A bucket that holds a line's whole history, and customers who download a release
verified as it arrives: versions published to one prefix (each file stored once), fetched
into folders, against an S3-protocol server on 127.0.0.1 that can be told to misbehave
as stores do (503 SlowDown, 500, connections cut mid-body, bodies cut short or changed,
slow answers), and commands killed at random moments and run again."""

import json
import os
import random
import signal
import subprocess
import time

import pytest

from bucket import FAULT_KINDS, forget_clients
from kestrum.retries import ATTEMPTS
from test_cli import EXIT_CANNOT_RUN, EXIT_CHECK_FAILED, kestrum_command, ok, run, verified
from test_statement import KEY_ID, key_file


def write(folder, files):
    for name, data in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def release(tmp_path, folder, version, previous=None):
    out = tmp_path / f"survey-{version}.release"
    extra = ["--previous", previous] if previous else []
    ok("release", folder, "--dataset", "survey", "--version", version, "--key", key_file(tmp_path), "--out", out,
       *extra)
    return out


def files_of(folder):
    return {p.relative_to(folder).as_posix(): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.fixture
def history(tmp_path):
    """Three versions of a line: files changed, added, removed and renamed between them
    (a renamed file keeps its bytes), and one content at two paths."""
    rng = random.Random(7)
    blob = lambda n: bytes(rng.getrandbits(8) for _ in range(n))  # noqa: E731
    big = os.urandom((9 << 20) + 3)  # sent in parts
    v1 = {"a.csv": blob(1000), "b/c.bin": blob(70_000), "b/d.bin": blob(5), "big.bin": big, "same-1.txt": b"same",
          "same-2.txt": b"same", "empty.bin": b""}
    v2 = dict(v1)
    v2["a.csv"] = blob(1200)               # changed
    v2["new/e.bin"] = blob(33_000)         # added
    del v2["b/d.bin"]                      # removed
    v2["b/renamed.bin"] = v2.pop("b/c.bin")  # renamed: the same bytes
    v3 = dict(v2)
    v3["big.bin"] = big[:-1] + b"!"        # one byte changed in the large file
    v3["f.txt"] = v1["a.csv"]              # the bytes of version 1's a.csv again
    versions = []
    stored: set[bytes] = set()
    previous = None
    for number, files in enumerate((v1, v2, v3), start=1):
        folder = tmp_path / f"v{number}"
        write(folder, files)
        out = release(tmp_path, folder, str(number), previous)
        new = {data for data in files.values() if data not in stored}
        versions.append((folder, out, files, sum(len(d) for d in new)))
        stored |= set(files.values())
        previous = out
    return versions


def published_bytes(s3, bucket, prefix="survey/objects/"):
    return s3.received(f"/{bucket}/{prefix}")


def test_every_version_in_one_prefix_sends_only_new_bytes_and_stays_whole(s3, bucket, tmp_path, history):
    url = f"s3://{bucket}/survey"
    for number, (folder, out, files, new_bytes) in enumerate(history, start=1):
        s3.forget()
        said = ok("publish", out, url, "--files", folder)
        assert "layout           objects (" in said
        # Only what no earlier version stored is sent; the rest is known from one listing.
        assert published_bytes(s3, bucket) == new_bytes, number
    client = s3.client()
    keys = {o["Key"] for o in client.list_objects_v2(Bucket=bucket, Prefix="survey/")["Contents"]}
    contents = {data for _, _, files, _ in history for data in files.values()}
    assert len([k for k in keys if k.startswith("survey/objects/")]) == len(contents)
    # Every version verifies from the bucket and fetches whole, the first after the last
    # was published.
    for number, (folder, out, files, _) in enumerate(history, start=1):
        release_url = f"{url}/{out.name}"
        said = ok("verify-release", url, "--release", release_url, "--trust", KEY_ID)
        assert verified(said) and f"{len(files)} of {len(files)} files checked" in said
        target = tmp_path / f"fetched-{number}"
        said = ok("fetch", release_url, target, "--trust", KEY_ID)
        assert f"fetched          {len(files)} files" in said and "VERIFIED: signed by" in said
        assert files_of(target) == files
    # Publishing a version again sends nothing.
    s3.forget()
    said = ok("publish", history[0][1], url, "--files", history[0][0])
    assert "0 written (0 bytes)" in said and published_bytes(s3, bucket, "survey/") == 0
    # A range of one file is still delivered from the bucket, with its outboard stored once.
    folder, out, files, _ = history[2]
    ok("publish", out, url, "--files", folder, "--ranges", "--receipts", tmp_path / "with-ranges.jsonl")
    local, remote = tmp_path / "local.json", tmp_path / "remote.json"
    ok("deliver", out, folder / "big.bin", "--range", "1000:5000", "--out", local)
    ok("deliver", f"{url}/{out.name}", "--name", "big.bin", "--range", "1000:5000", "--out", remote)
    assert local.read_bytes() == remote.read_bytes()


def test_a_fetch_checks_the_release_first_keeps_what_is_there_and_never_replaces_a_file(s3, bucket, tmp_path,
                                                                                         history):
    folder, out, files, _ = history[1]
    url = f"s3://{bucket}/survey"
    ok("publish", out, url, "--files", folder)
    release_url = f"{url}/{out.name}"
    target = tmp_path / "customer"
    # Trusting nothing, or something else: nothing is read of any file.
    s3.forget()
    done = run("fetch", release_url, target)
    assert done.returncode == EXIT_CANNOT_RUN and "say what you trust" in done.stderr
    done = run("fetch", release_url, target, "--root", "00" * 32)
    assert done.returncode == EXIT_CHECK_FAILED and "NOT VERIFIED: nothing was downloaded" in done.stdout
    assert s3.served(f"/{bucket}/survey/objects/") == 0 and not target.exists()
    # A selection.
    said = ok("fetch", release_url, target, "--only", "b/*", "--trust", KEY_ID)
    assert files_of(target) == {k: v for k, v in files.items() if k.startswith("b/")}
    done = run("fetch", release_url, target, "--only", "nothing/*", "--trust", KEY_ID)
    assert done.returncode == EXIT_CANNOT_RUN and "no file of the release matches" in done.stderr
    # What is there with its root is not fetched again; an interrupted fetch's hidden
    # partial file is replaced by the whole one.
    (target / "new").mkdir()
    (target / "new" / ".e.bin.partial-0123456789ab").write_bytes(b"half")
    s3.forget()
    said = ok("fetch", release_url, target, "--trust", KEY_ID)
    assert f"{len(files) - 1} files" in said and "1 already there" in said
    assert s3.served(f"/{bucket}/survey/objects/") == sum(len(v) for k, v in files.items() if not k.startswith("b/"))
    assert files_of(target) == files
    # A file there with other bytes stops the fetch, and is left as it is.
    (target / "a.csv").write_bytes(b"mine")
    done = run("fetch", release_url, target, "--trust", KEY_ID)
    assert done.returncode == EXIT_CANNOT_RUN and done.stderr.count("\n") == 1
    assert "a.csv is already there and is not the release's" in done.stderr
    assert (target / "a.csv").read_bytes() == b"mine"
    # A bucket whose object is not the released bytes: never written under the file's name.
    (target / "a.csv").unlink()
    s3.client().put_object(Bucket=bucket, Key=f"survey/objects/{_root(out, 'a.csv')}",
                           Body=b"x" * len(files["a.csv"]))
    done = run("fetch", release_url, target, "--trust", KEY_ID)
    assert done.returncode == EXIT_CANNOT_RUN and "does not hold the released bytes of a.csv" in done.stderr
    assert not (target / "a.csv").exists() and not list(target.glob(".a.csv.partial-*"))


def _root(release, path):
    listing = json.loads((release / "files.json").read_text())
    return next(e["content_hash"] for e in listing["source_files"] if e["source_uri"] == path)


@pytest.mark.parametrize("kinds", [FAULT_KINDS], ids=["every fault"])
def test_every_bucket_operation_completes_through_a_store_that_misbehaves(s3, bucket, tmp_path, history, kinds):
    folder, _, files, _ = history[2]
    files = dict(files, **{f"small/{i:03d}.bin": os.urandom(500 + i) for i in range(200)})
    write(folder, files)
    out = release(tmp_path, folder, "5")
    url = f"s3://{bucket}/survey"
    release_url = f"{url}/{out.name}"
    client = s3.client()
    for name, data in files.items():
        client.put_object(Bucket=bucket, Key=f"raw/{name}", Body=data)
    clean = tmp_path / "clean"
    ok("release", f"s3://{bucket}/raw", "--dataset", "raw", "--version", "1", "--key", key_file(tmp_path), "--out",
       clean, "--issued-at", "2026-06-01T00:00:00Z")
    with s3.misbehaving(rate=0.1, kinds=kinds, seed=3) as faults:
        def through(*args):
            done = run(*args)
            assert done.returncode == 0, (args[0], done.stdout, done.stderr)
            # Retries are said once, in one line.
            assert done.stderr.count("\n") <= 1 and "Traceback" not in done.stderr, done.stderr
            return done.stdout

        made = tmp_path / "raw.release"
        through("release", f"s3://{bucket}/raw", "--dataset", "raw", "--version", "1", "--key", key_file(tmp_path),
                "--out", made, "--issued-at", "2026-06-01T00:00:00Z")
        assert (made / "bundle.json").read_bytes() == (clean / "bundle.json").read_bytes()
        through("publish", out, url, "--files", folder, "--ranges")
        assert verified(through("verify-release", url, "--release", release_url, "--trust", KEY_ID))
        through("fetch", release_url, tmp_path / "fetched", "--trust", KEY_ID)
        assert files_of(tmp_path / "fetched") == files
        through("deliver", release_url, "--name", "big.bin", "--range", "4096:70000", "--out", tmp_path / "r.json")
        through("deliver", release_url, "--name", "a.csv", "--out", tmp_path / "a.json")
        assert verified(through("verify", tmp_path / "a.json", "--artifact", f"{url}/objects/{_root(out, 'a.csv')}",
                                "--trust", KEY_ID))
        said_once = run("fetch", release_url, tmp_path / "again", "--trust", KEY_ID)
    assert sum(faults.done.values()) > 20 and set(faults.done) == set(kinds), faults.done
    assert said_once.returncode == 0
    ok("verify", tmp_path / "r.json", "--artifact", _piece(folder / "big.bin", 4096, 70000, tmp_path), "--trust",
       KEY_ID)


def _piece(path, start, end, tmp_path):
    out = tmp_path / f"piece-{start}-{end}"
    out.write_bytes(path.read_bytes()[start:end])
    return out


def test_a_body_that_is_never_right_is_never_taken_and_retries_are_bounded(s3, bucket, tmp_path, history):
    folder, out, files, _ = history[0]
    url = f"s3://{bucket}/survey"
    ok("publish", out, url, "--files", folder)
    target = tmp_path / "customer"
    for kind in ("corrupt", "truncate"):
        with s3.misbehaving(rate=1.0, kinds=(kind,), only=f"/{bucket}/survey/objects/") as faults:
            started = time.monotonic()
            done = run("fetch", f"{url}/{out.name}", target, "--trust", KEY_ID, "--only", "a.csv")
            took = time.monotonic() - started
        assert done.returncode == EXIT_CANNOT_RUN, done.stdout
        assert "a.csv" in done.stderr and done.stderr.count("\n") <= 2, done.stderr
        assert not (target / "a.csv").exists() and not list(target.rglob(".*partial*"))
        # One GET, asked again at most ATTEMPTS times in all: the re-reading of the whole
        # file around it does not ask again what was asked enough.
        assert faults.done[kind] <= ATTEMPTS and took < 60, (faults.done, took)


def test_a_fetch_killed_at_any_moment_finishes_when_run_again(s3, bucket, tmp_path, history):
    folder, out, files, _ = history[2]
    many = dict(files, **{f"many/{i:03d}.bin": os.urandom(3000 + i) for i in range(120)})
    write(folder, {k: v for k, v in many.items() if k not in files})
    out = release(tmp_path, folder, "4")
    url = f"s3://{bucket}/survey"
    ok("publish", out, url, "--files", folder)
    target = tmp_path / "customer"
    rng = random.Random(11)
    with s3.misbehaving(rate=0.0, delay=0.0):
        for _ in range(4):
            process = subprocess.Popen([*kestrum_command(), "fetch", f"{url}/{out.name}", str(target), "--trust",
                                        KEY_ID], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.3, 1.2))
            process.send_signal(signal.SIGKILL)
            process.wait()
            # Nothing unverified is ever under a final name.
            for path in target.rglob("*") if target.exists() else ():
                if path.is_file() and not path.name.startswith("."):
                    assert path.read_bytes() == many[path.relative_to(target).as_posix()]
    said = ok("fetch", f"{url}/{out.name}", target, "--trust", KEY_ID)
    assert "VERIFIED" in said
    assert files_of(target) == many  # and no partial file is left
    assert verified(ok("verify-release", target, "--release", out, "--trust", KEY_ID))


def test_a_bucket_that_keeps_versions_keeps_every_release_in_the_paths_layout(s3, bucket, tmp_path, history):
    client = s3.client()
    client.put_bucket_versioning(Bucket=bucket, VersioningConfiguration={"Status": "Enabled"})
    url = f"s3://{bucket}/survey"
    for folder, out, files, _ in history:
        said = ok("publish", out, url, "--files", folder, "--layout", "paths")
        assert "layout           paths (as asked)" in said
    for number, (folder, out, files, _) in enumerate(history, start=1):
        layout = json.loads(client.get_object(Bucket=bucket, Key=f"survey/{out.name}/layout.json")["Body"].read())
        assert layout["layout"] == "paths" and {v["path"] for v in layout["version_ids"]} == set(files)
        receipts = [json.loads(line) for line in (tmp_path / f"{out.name}.receipts.jsonl").read_text().splitlines()]
        assert all("version_id" in r for r in receipts)
        # The first version reads its own versions of the paths the later ones changed.
        release_url = f"{url}/{out.name}"
        said = ok("verify-release", url, "--release", release_url, "--trust", KEY_ID, "--only", "a.csv",
                  "--only", "big.bin")
        assert verified(said), (number, said)
        target = tmp_path / f"fetched-{number}"
        ok("fetch", release_url, target, "--trust", KEY_ID)
        assert files_of(target) == files
    # Without versions, a path in the paths layout holds one version, and says what to do.
    other = s3.new_bucket()
    forget_clients()
    ok("publish", history[0][1], f"s3://{other}/survey", "--files", history[0][0], "--layout", "paths",
       "--receipts", tmp_path / "other-1.jsonl")
    done = run("publish", history[1][1], f"s3://{other}/survey", "--files", history[1][0], "--receipts",
               tmp_path / "other-2.jsonl")
    assert done.returncode == EXIT_CANNOT_RUN and "a.csv already holds other bytes" in done.stderr
    assert "publish --layout objects" in done.stderr and "a bucket that keeps versions" in done.stderr


def test_the_layout_of_a_prefix_is_kept_and_said(s3, bucket, tmp_path, history):
    (f1, r1, _, _), (f2, r2, _, _), _ = history
    said = ok("publish", r1, f"s3://{bucket}/lines/survey", "--files", f1)
    assert "layout           objects (a new prefix" in said
    said = ok("publish", r2, f"s3://{bucket}/lines/survey", "--files", f2)
    assert "layout           objects (the prefix holds objects/" in said
