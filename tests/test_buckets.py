"""Releases that live in a bucket: released from, published to and checked from an
S3-protocol server on 127.0.0.1 (moto's backend, started here)."""

import json
import os
import signal
import subprocess
import time

import blake3
import pytest

from bucket import S3Server, forget_clients
from kestrum import _core, release
from test_cli import EXIT_CANNOT_RUN, EXIT_CHECK_FAILED, kestrum_command, ok, run
from test_statement import ISSUED_AT, KEY_ID, key_file


@pytest.fixture(scope="session")
def s3(tmp_path_factory):
    server = S3Server()
    home = tmp_path_factory.mktemp("aws")
    with pytest.MonkeyPatch.context() as patch:
        for name, value in server.environment(str(home)).items():
            patch.setenv(name, value)
        for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL_S3", "HTTP_PROXY", "HTTPS_PROXY",
                     "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
            patch.delenv(name, raising=False)
        yield server
    server.stop()


@pytest.fixture
def bucket(s3):
    forget_clients()
    s3.forget()
    return s3.new_bucket()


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
    files = release.release_files(f"s3://{bucket}/survey")
    s3.client().put_object(Bucket=bucket, Key="survey/x.bin", Body=os.urandom(5000))
    with pytest.raises(release.ReleaseError, match=f"s3://{bucket}/survey/x.bin changed since it was listed"):
        release.hash_entries(files)


def published(s3, bucket, tmp_path, *extra):
    folder = make_folder(tmp_path / "survey")
    out = tmp_path / "survey-1.release"
    release_of(folder, out, tmp_path, "--sha256")
    said = ok("publish", out, f"s3://{bucket}/survey", "--files", folder, *extra)
    return folder, out, said


def objects_of(s3, bucket, prefix=""):
    listed = s3.client().list_objects_v2(Bucket=bucket, Prefix=prefix).get("Contents", [])
    return {o["Key"]: o["ETag"] for o in listed}


def test_publish_then_check_the_delivery_from_the_bucket(s3, bucket, tmp_path):
    folder, out, said = published(s3, bucket, tmp_path)
    documents = ["bundle.json", "files.json", "release.intoto.jsonl"]
    assert f"{len(SIZES) + 3} objects: {len(SIZES)} files, 3 documents" in said
    assert f"{len(SIZES) + 3} written, 0 already there" in said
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
    assert said.endswith("VERIFIED\n") and f"{len(SIZES)} of {len(SIZES)} files checked" in said

    # Publishing again changes nothing and writes nothing.
    s3.forget()
    said = ok("publish", out, f"s3://{bucket}/survey", "--files", folder)
    assert f"0 written, {len(SIZES) + 3} already there" in said
    assert not [r for r in s3.requests if r[0] in ("PUT", "POST", "DELETE")]
    assert objects_of(s3, bucket) == held

    # A changed object and an extra one are named.
    client.put_object(Bucket=bucket, Key="survey/part-1/tile-004.bin", Body=b"not the file")
    client.put_object(Bucket=bucket, Key="survey/stray.txt", Body=b"x")
    done = run("verify-release", f"s3://{bucket}/survey", "--release", out, "--trust", KEY_ID)
    assert done.returncode == EXIT_CHECK_FAILED, done.stderr
    assert "changed      part-1/tile-004.bin" in done.stdout and "extra        stray.txt" in done.stdout


def test_a_key_that_holds_other_bytes_is_never_overwritten(s3, bucket, tmp_path):
    folder = make_folder(tmp_path / "survey")
    out = tmp_path / "survey-1.release"
    release_of(folder, out, tmp_path)
    client = s3.client()
    client.put_object(Bucket=bucket, Key="survey/a/b/one.bin", Body=b"someone else's")
    done = run("publish", out, f"s3://{bucket}/survey", "--files", folder)
    assert done.returncode == EXIT_CANNOT_RUN
    assert done.stderr.count("\n") == 1 and f"s3://{bucket}/survey/a/b/one.bin already holds other bytes" in done.stderr
    assert client.get_object(Bucket=bucket, Key="survey/a/b/one.bin")["Body"].read() == b"someone else's"
    assert "survey/survey-1.release/bundle.json" not in objects_of(s3, bucket)  # the release is not published
    assert not (tmp_path / "survey-1.release.receipts.jsonl").exists()

    # A file that is not the released one is never completed into an object.
    (folder / "a/b/one.bin").write_bytes(b"?")
    client.delete_object(Bucket=bucket, Key="survey/a/b/one.bin")
    done = run("publish", out, f"s3://{bucket}/survey", "--files", folder)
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
    said = ok("publish", out, f"s3://{bucket}/survey", "--files", folder)
    assert "already there with the same bytes" in said
    assert len(objects_of(s3, bucket)) == 150 + 3  # and bundle, listing, statement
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
