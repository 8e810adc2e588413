"""Releases that live in a bucket: released from, published to and checked from an
S3-protocol server on 127.0.0.1 (moto's backend, started here)."""

import json
import os
import signal
import subprocess
import time

import blake3
import pytest

from bucket import forget_clients
from kestrum import _core, sources
from test_cli import EXIT_CANNOT_RUN, EXIT_CHECK_FAILED, kestrum_command, ok, run, verified
from test_statement import ISSUED_AT, KEY_ID, key_file

SIZES = {"a/empty.bin": 0, "a/b/one.bin": 1, "big.bin": (9 << 20) + 5, "names/tile ü 1.csv": 4097,
         **{f"part-{i % 3}/tile-{i:03d}.bin": i * 131 for i in range(12)}}


def make_folder(root, sizes=SIZES):
    for name, size in sizes.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(size))
    return root


def upload(s3, bucket, folder, prefix):
    """The folder's files as objects under prefix/, and the folder's modification times
    set to the objects' (whole seconds, as both listings hold them)."""
    client = s3.client()
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        key = f"{prefix}/{path.relative_to(folder).as_posix()}"
        client.put_object(Bucket=bucket, Key=key, Body=path.read_bytes())
        modified = client.head_object(Bucket=bucket, Key=key)["LastModified"].timestamp()
        os.utime(path, (modified, modified))


def release_of(source, out, tmp_path, *extra):
    return ok("release", source, "--dataset", "survey", "--version", "1", "--key", key_file(tmp_path), "--out", out,
              "--issued-at", ISSUED_AT, *extra)


def test_a_release_from_a_bucket_is_the_release_of_the_same_files_on_disk(s3, bucket, tmp_path):
    folder = make_folder(tmp_path / "survey")
    upload(s3, bucket, folder, "data/survey")
    release_of(f"s3://{bucket}/data/survey", tmp_path / "from-bucket", tmp_path, "--sha256")
    release_of(folder, tmp_path / "from-disk", tmp_path, "--sha256")
    for name in ("bundle.json", "files.json", "release.intoto.jsonl"):
        assert (tmp_path / "from-bucket" / name).read_bytes() == (tmp_path / "from-disk" / name).read_bytes(), name
    # Each object was read once: the bytes served are the objects' bytes (plus the listing).
    gets = [r for r in s3.requests if r[0] == "GET" and r[1].startswith(f"/{bucket}/data/survey/")]
    assert sum(r[3] for r in gets) == sum(SIZES.values())


def test_an_object_replaced_after_it_was_listed_is_not_mixed_in(s3, bucket, tmp_path):
    folder = make_folder(tmp_path / "survey", {"x.bin": 5000, "y.bin": 10})
    upload(s3, bucket, folder, "survey")
    files = sources.release_files(f"s3://{bucket}/survey")
    s3.client().put_object(Bucket=bucket, Key="survey/x.bin", Body=os.urandom(5000))
    with pytest.raises(sources.ReleaseError, match=f"s3://{bucket}/survey/x.bin changed since it was listed"):
        sources.hash_entries(files)


def published(s3, bucket, tmp_path, *extra):
    folder = make_folder(tmp_path / "survey")
    out = tmp_path / "survey-1.release"
    release_of(folder, out, tmp_path, "--sha256")
    said = ok("publish", out, f"s3://{bucket}/survey", "--files", folder, "--layout", "paths", *extra)
    return folder, out, said


def objects_of(s3, bucket, prefix=""):
    listed = s3.client().list_objects_v2(Bucket=bucket, Prefix=prefix).get("Contents", [])
    return {o["Key"]: o["ETag"] for o in listed}


def test_publish_then_check_the_delivery_from_the_bucket(s3, bucket, tmp_path):
    folder, out, said = published(s3, bucket, tmp_path)
    documents = ["bundle.json", "files.json", "release.intoto.jsonl", "layout.json"]
    assert f"{len(SIZES) + 4} objects: {len(SIZES)} files, 4 documents" in said
    assert "layout           paths (as asked)" in said
    assert f"{len(SIZES) + 4} written ({sum(SIZES.values())} bytes" not in said  # the documents count too
    assert f"{len(SIZES) + 4} written (" in said
    held = objects_of(s3, bucket)
    assert set(held) == {f"survey/{n}" for n in SIZES} | {f"survey/survey-1.release/{n}" for n in documents}
    # The receipts: the adaptor's, of what the bucket holds.
    adaptor = _core.S3StorageAdaptor(bucket, "survey")
    receipts = [json.loads(line) for line in (tmp_path / "survey-1.release.receipts.jsonl").read_text().splitlines()]
    client = s3.client()
    for receipt in receipts:
        data = client.get_object(Bucket=bucket, Key=receipt["key"])["Body"].read()
        assert receipt["content_hash"] == blake3.blake3(data).hexdigest()
        assert json.dumps(receipt, separators=(",", ":"), ensure_ascii=False) == adaptor.put_bytes_json(
            receipt["key"], data, receipt["content_type"])
    assert receipts[-1]["key"] == "survey/survey-1.release/bundle.json"  # the bundle last

    # The customer checks the bucket against the release in the bucket.
    said = ok("verify-release", f"s3://{bucket}/survey", "--release", f"s3://{bucket}/survey/survey-1.release",
              "--trust", KEY_ID)
    assert verified(said) and f"{len(SIZES)} of {len(SIZES)} files checked" in said

    # Publishing again changes nothing and writes nothing.
    s3.forget()
    said = ok("publish", out, f"s3://{bucket}/survey", "--files", folder)
    assert f"0 written (0 bytes), {len(SIZES) + 4} already there" in said
    assert "layout           paths (the prefix holds survey-1.release, published with its files at their paths)" in said
    assert not [r for r in s3.requests if r[0] in ("PUT", "POST", "DELETE")]
    assert objects_of(s3, bucket) == held

    # A receipts file that is not this publish's is refused before anything is sent: the
    # receipts of the same release to another prefix, and a file that holds no receipts.
    garbage = tmp_path / "garbage.jsonl"
    garbage.write_text("not a receipt\n" * len(receipts))
    for prefix, given in [("elsewhere", tmp_path / "survey-1.release.receipts.jsonl"), ("survey", garbage)]:
        s3.forget()
        done = run("publish", out, f"s3://{bucket}/{prefix}", "--files", folder, "--receipts", given)
        assert done.returncode == EXIT_CANNOT_RUN and done.stderr.count("\n") == 1, done.stderr
        assert f"{given} holds the receipts of another publish" in done.stderr
        assert not [r for r in s3.requests if r[0] in ("PUT", "POST", "DELETE")]

    # A changed object and an extra one are named.
    client.put_object(Bucket=bucket, Key="survey/part-1/tile-004.bin", Body=b"not the file")
    client.put_object(Bucket=bucket, Key="survey/stray.txt", Body=b"x")
    done = run("verify-release", f"s3://{bucket}/survey", "--release", out, "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED, done.stderr
    assert "changed      part-1/tile-004.bin" in done.stdout and "extra        stray.txt" in done.stdout
    # The published documents are known as a release's and passed over, not extra files.
    assert "passed over  survey-1.release/: a release's documents" in done.stdout
    assert "extra        survey-1.release" not in done.stdout


def test_a_key_that_holds_other_bytes_is_never_overwritten(s3, bucket, tmp_path):
    folder = make_folder(tmp_path / "survey")
    out = tmp_path / "survey-1.release"
    release_of(folder, out, tmp_path)
    client = s3.client()
    client.put_object(Bucket=bucket, Key="survey/a/b/one.bin", Body=b"someone else's")
    done = run("publish", out, f"s3://{bucket}/survey", "--files", folder, "--layout", "paths")
    assert done.returncode == EXIT_CANNOT_RUN
    assert done.stderr.count("\n") == 1 and f"s3://{bucket}/survey/a/b/one.bin already holds other bytes" in done.stderr
    assert "publish --layout objects" in done.stderr  # and what to do instead
    assert client.get_object(Bucket=bucket, Key="survey/a/b/one.bin")["Body"].read() == b"someone else's"
    assert "survey/survey-1.release/bundle.json" not in objects_of(s3, bucket)  # the release is not published
    assert not (tmp_path / "survey-1.release.receipts.jsonl").exists()

    # A file that is not the released one is never completed into an object.
    (folder / "a/b/one.bin").write_bytes(b"?")
    client.delete_object(Bucket=bucket, Key="survey/a/b/one.bin")
    done = run("publish", out, f"s3://{bucket}/survey", "--files", folder, "--layout", "paths")
    assert done.returncode == EXIT_CANNOT_RUN and "one.bin is not the file the release lists" in done.stderr
    assert "survey/a/b/one.bin" not in objects_of(s3, bucket)


def test_a_publish_killed_half_way_finishes_when_run_again(s3, bucket, tmp_path):
    folder = make_folder(tmp_path / "survey", {f"f/{i:03d}.bin": 2000 + i for i in range(150)})
    out = tmp_path / "survey-1.release"
    release_of(folder, out, tmp_path)
    for attempt in range(5):
        s3.forget()
        process = subprocess.Popen([*kestrum_command(), "publish", str(out), f"s3://{bucket}/survey", "--files",
                                    str(folder)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and sum(r[0] == "PUT" for r in s3.requests) < 10 + attempt * 20:
            time.sleep(0.005)
        process.send_signal(signal.SIGKILL)
        process.wait()
        if process.returncode == -signal.SIGKILL:
            break
    assert process.returncode == -signal.SIGKILL
    assert "survey/survey-1.release/bundle.json" not in objects_of(s3, bucket)
    assert not (tmp_path / "survey-1.release.receipts.jsonl").exists()
    # Ctrl-C stops it too: the uploads not started are not made.
    client = s3.client()
    for key in objects_of(s3, bucket):
        client.delete_object(Bucket=bucket, Key=key)
    s3.forget()
    process = subprocess.Popen([*kestrum_command(), "publish", str(out), f"s3://{bucket}/survey", "--files",
                                str(folder)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    while sum(r[0] == "PUT" for r in s3.requests) < 5 and process.poll() is None:
        time.sleep(0.005)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert (process.returncode, stderr) == (130, "kestrum publish: interrupted\n")
    assert len(objects_of(s3, bucket)) < 150
    said = ok("publish", out, f"s3://{bucket}/survey", "--files", folder)
    assert "already there with the same bytes" in said
    assert len(objects_of(s3, bucket)) == 150 + 4  # and bundle, listing, statement, layout
    ok("verify-release", f"s3://{bucket}/survey", "--release", f"s3://{bucket}/survey/survey-1.release",
       "--trust", KEY_ID)


@pytest.mark.parametrize("args, message", [
    (["publish", "{release}", "https://example.invalid/x"], "publish to an s3:// URL"),
    (["publish", "{release}", "s3://{bucket}/survey", "--files", "{tmp}/nowhere"], "is not a folder"),
    (["publish", "{release}", "s3://kestrum-no-such-bucket/survey"], "kestrum-no-such-bucket"),
    (["release", "s3://kestrum-no-such-bucket/x", "--dataset", "d", "--version", "1", "--key", "{key}"],
     "kestrum-no-such-bucket"),
    (["verify-release", "s3://{bucket}/survey", "--release", "s3://{bucket}/nothing.release", "--trust", KEY_ID],
     "no such object"),
])
def test_bucket_arguments_that_cannot_work_are_refused(s3, bucket, tmp_path, args, message):
    folder = make_folder(tmp_path / "survey", {"x.bin": 3})
    out = tmp_path / "survey-1.release"
    release_of(folder, out, tmp_path)
    values = {"release": out, "bucket": bucket, "tmp": tmp_path, "key": key_file(tmp_path)}
    done = run(*[a.format(**values) for a in args], env={"AWS_MAX_ATTEMPTS": "1"})
    assert done.returncode == EXIT_CANNOT_RUN, done.stdout
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


def test_a_range_is_delivered_from_the_bucket_reading_only_what_its_proof_needs(s3, bucket, tmp_path):
    folder = make_folder(tmp_path / "survey", {"big.bin": (9 << 20) + 5, "small.bin": 700, "empty.bin": 0})
    out = tmp_path / "survey-1.release"
    release_of(folder, out, tmp_path)
    said = ok("publish", out, f"s3://{bucket}/survey", "--files", folder, "--ranges", "--layout", "paths")
    assert "(11 objects: 3 files, 4 descriptors and outboards, 4 documents)" in said  # none for the empty file
    release_url = f"s3://{bucket}/survey/survey-1.release"
    for name, (start, end) in [("big.bin", ((3 << 20) + 17, (4 << 20) + 17)), ("big.bin", (0, 1)),
                               ("big.bin", ((9 << 20), (9 << 20) + 5)), ("small.bin", (10, 20))]:
        local = tmp_path / f"{name}-{start}.local.json"
        ok("deliver", out, folder / name, "--range", f"{start}:{end}", "--out", local)
        s3.forget()
        remote = tmp_path / f"{name}-{start}.bucket.json"
        ok("deliver", release_url, "--name", name, "--range", f"{start}:{end}", "--out", remote)
        assert remote.read_bytes() == local.read_bytes()  # the same package, byte for byte
        # Of the file: only the range's chunks; of the outboard: only its parents' bytes.
        reads = json.loads(_core.bao_range_reads_json(os.path.getsize(folder / name), start, end))
        assert s3.served(f"/{bucket}/survey/{name}") == reads["input"]["size"] <= end - start + 2048
        assert s3.served(f"/{bucket}/survey/survey-1.release/ranges/{name}.obao") == \
            sum(span["size"] for span in reads["outboard"])
        data = (folder / name).read_bytes()[start:end]
        (tmp_path / "range.bin").write_bytes(data)
        ok("verify", remote, "--artifact", tmp_path / "range.bin", "--trust", KEY_ID)
        # The customer checks the range against the object itself: one ranged GET of it.
        s3.forget()
        said = ok("verify", remote, "--artifact", f"s3://{bucket}/survey/{name}", "--trust", KEY_ID)
        assert verified(said) and s3.served(f"/{bucket}/survey/{name}") == end - start
    # A whole-file package from the bucket needs no file at all.
    ok("deliver", release_url, "--name", "small.bin", "--out", tmp_path / "small.json")
    ok("verify", tmp_path / "small.json", "--artifact", folder / "small.bin", "--trust", KEY_ID)
    ok("verify", tmp_path / "small.json", "--artifact", f"s3://{bucket}/survey/small.bin", "--trust", KEY_ID)
    s3.client().put_object(Bucket=bucket, Key="survey/small.bin", Body=b"x" * 700)
    done = run("verify", tmp_path / "small.json", "--artifact", f"s3://{bucket}/survey/small.bin", "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED and "NOT VERIFIED" in done.stdout
    assert f"s3://{bucket}/survey/small.bin does not match small.bin of the release" in done.stdout
    done = run("deliver", release_url, "--name", "nothing.bin", "--range", "0:1", "--out", tmp_path / "x.json")
    assert done.returncode == EXIT_CANNOT_RUN and "no file named nothing.bin" in done.stderr


def test_a_package_checked_against_what_the_caller_measured(tmp_path):
    """The core judges measured artifacts as it judges files: the measurement must be
    the released one, and a range's bytes must be proved."""
    folder = make_folder(tmp_path / "survey", {"a.bin": 5000})
    out = tmp_path / "r"
    release_of(folder, out, tmp_path)
    data = (folder / "a.bin").read_bytes()
    ok("deliver", out, folder / "a.bin", "--out", tmp_path / "whole.json")
    ok("deliver", out, folder / "a.bin", "--range", "100:3000", "--out", tmp_path / "range.json")
    whole, ranged = (tmp_path / "whole.json").read_text(), (tmp_path / "range.json").read_text()
    assert json.loads(_core.delivered_artifact_needs_json(whole)) == \
        {"range_start": None, "range_end": None, "all_bytes": False}
    assert json.loads(_core.delivered_artifact_needs_json(ranged)) == \
        {"range_start": 100, "range_end": 3000, "all_bytes": False}
    root = blake3.blake3(data).hexdigest()
    cases = [
        (whole, {"name": "s3://b/a.bin", "byte_length": 5000, "content_root": root}, b"", True, None),
        (whole, {"name": "s3://b/a.bin", "byte_length": 4999, "content_root": root}, b"", False, "does not match"),
        (whole, {"name": "s3://b/a.bin", "byte_length": 5000, "content_root": "0" * 64}, b"", False, "does not match"),
        (whole, {"name": "s3://b/a.bin", "byte_length": 5000}, b"", False, "no content root was measured"),
        (ranged, {"name": "s3://b/a.bin", "byte_length": 2900}, data[100:3000], True, None),
        (ranged, {"name": "s3://b/a.bin", "byte_length": 2900}, data[101:3001], False, "do not match"),
        (ranged, {"name": "s3://b/a.bin", "byte_length": 2899}, data[100:2999], False, "range bytes are 2899 bytes"),
    ]
    trusted = json.loads((out / "bundle.json").read_text())["checkpoint_manifest"]["checkpoint_log_root_hash"]
    for package, measured, given, verified, reason in cases:
        report = json.loads(_core.verify_package_report_measured_json(package, json.dumps(measured), given, trusted))
        assert report["verified"] is verified, (measured, report["reasons"])
        assert reason is None or any(reason in r for r in report["reasons"]), report["reasons"]
    with pytest.raises(TypeError, match="read measured artifact: invalid json: missing field `byte_length`"):
        _core.verify_package_report_measured_json(whole, '{"name": "x"}', b"", trusted)


def test_a_re_release_from_a_bucket_reads_only_the_objects_that_changed(s3, bucket, tmp_path):
    folder = make_folder(tmp_path / "survey", {f"p/{i}.bin": 1000 * (i + 1) for i in range(6)})
    upload(s3, bucket, folder, "survey")
    time.sleep(2.2)  # older than the racy window before the first release
    url = f"s3://{bucket}/survey"
    release_of(url, tmp_path / "v1", tmp_path, "--sha256")
    state = json.loads((tmp_path / "v1" / "file-state.json").read_text())
    assert [f["etag"] for f in state["files"]] == [s3.client().head_object(Bucket=bucket, Key=f"survey/p/{i}.bin")[
        "ETag"] for i in range(6)]
    s3.client().put_object(Bucket=bucket, Key="survey/p/3.bin", Body=os.urandom(4000))
    forget_clients()
    s3.forget()

    def second(out, *extra):
        return ok("release", url, "--dataset", "survey", "--version", "2", "--key", key_file(tmp_path), "--out", out,
                  "--issued-at", ISSUED_AT, "--previous", tmp_path / "v1", "--sha256", *extra)

    said = second(tmp_path / "v2")
    assert "hashed           4000 bytes; 5 files unchanged, reused" in said
    assert s3.served(f"/{bucket}/survey/p/") == 4000  # only the changed object was read
    second(tmp_path / "v2-full", "--rehash")
    for name in ("bundle.json", "files.json", "release.intoto.jsonl"):  # the file states differ in their time
        assert (tmp_path / "v2" / name).read_bytes() == (tmp_path / "v2-full" / name).read_bytes(), name


def test_a_named_profile_gives_the_endpoint_region_and_credentials(s3, bucket, tmp_path):
    """The standard AWS settings reach the store: here all of them from a profile in the
    shared files, none from the environment."""
    folder = make_folder(tmp_path / "survey", {"x.bin": 3000})
    upload(s3, bucket, folder, "survey")
    config, credentials = tmp_path / "config", tmp_path / "credentials"
    config.write_text(f"[profile kestrum-test]\nregion = us-east-1\nendpoint_url = {s3.endpoint}\n")
    credentials.write_text("[kestrum-test]\naws_access_key_id = testing\naws_secret_access_key = testing\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update(AWS_PROFILE="kestrum-test", AWS_CONFIG_FILE=str(config), AWS_SHARED_CREDENTIALS_FILE=str(credentials),
               AWS_EC2_METADATA_DISABLED="true")
    done = subprocess.run([*kestrum_command(), "release", f"s3://{bucket}/survey", "--dataset", "d", "--version", "1",
                           "--key", str(key_file(tmp_path)), "--out", str(tmp_path / "r")], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "files            1 (3000 bytes)" in done.stdout


BAD_LOCATIONS = {
    "s3:///{bucket}/survey": "has an empty bucket name",
    "s3://": "names no bucket",
    "s3://{bucket}/survey?versionId=1": "cannot carry a query or fragment",
    "simplecache::s3://{bucket}/survey": "chains file systems (::)",
    "https://": "names no host",
    "file://server/share/survey": "a file:// URL names a path on this machine",
}


@pytest.mark.parametrize("written", BAD_LOCATIONS)
def test_a_location_means_one_thing_to_every_command(s3, bucket, tmp_path, written):
    """Each command that takes a location refuses one that a file system could read in
    another way, before it reaches anything."""
    folder = make_folder(tmp_path / "survey", {"a.bin": 10})
    out = tmp_path / "survey-1.release"
    release_of(folder, out, tmp_path)
    ok("deliver", out, folder / "a.bin", "--out", tmp_path / "a.proof.json")
    bad = written.format(bucket=bucket)
    s3.forget()
    commands = [["release", bad, "--dataset", "d", "--version", "1", "--key", key_file(tmp_path), "--out",
                 tmp_path / "r"],
                ["verify-release", bad, "--release", out, "--trust", KEY_ID],
                ["verify-release", folder, "--release", bad, "--trust", KEY_ID],
                ["deliver", bad, "--name", "a.bin", "--out", tmp_path / "p.json"],
                ["verify", tmp_path / "a.proof.json", "--artifact", bad, "--trust", KEY_ID],
                ["publish", out, bad]]
    for command in commands:
        done = run(*command)
        assert done.returncode == EXIT_CANNOT_RUN and done.stdout == "", (command, done.stdout)
        assert done.stderr.count("\n") == 1 and BAD_LOCATIONS[written] in done.stderr, (command, done.stderr)
    assert s3.requests == [] and not (tmp_path / "r").exists() and not (tmp_path / "p.json").exists()
    with pytest.raises(ValueError, match=BAD_LOCATIONS[written].replace("(", r"\(").replace(")", r"\)")):
        sources.release_files(bad)


def test_a_failed_upload_names_its_object_and_prints_no_traceback(s3, bucket, tmp_path):
    folder = make_folder(tmp_path / "survey", {"big.bin": (9 << 20) + 5})  # a multipart upload
    out = tmp_path / "survey-1.release"
    release_of(folder, out, tmp_path)
    done = run("publish", out, f"s3://{bucket}-missing/survey", "--files", folder)
    assert done.returncode == EXIT_CANNOT_RUN and done.stderr.count("\n") == 1, done.stderr
    assert f"s3://{bucket}-missing/survey/objects/" in done.stderr and "(big.bin)" in done.stderr
    assert "Traceback" not in done.stderr
    assert not (tmp_path / "survey-1.release.receipts.jsonl").exists()
