"""The `kestrum` command, driven as a user drives it: the installed console script in
subprocesses, reading what it prints and its exit codes."""

import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
import time
from pathlib import Path

import blake3
import pytest
from solders.keypair import Keypair

import kestrum
from kestrum import _core
from peak_memory import run_with_peak
from samples import release_file_package_v1
from standin import StandIn, clear_proxies, solana_keypair_numbers

EXIT_OK, EXIT_CHECK_FAILED, EXIT_CANNOT_RUN = 0, 1, 2


def kestrum_command() -> list[str]:
    script = Path(sys.executable).with_name("kestrum")
    return [str(script)] if script.exists() else [sys.executable, "-m", "kestrum"]


def run(*args, env=None, cwd=None) -> subprocess.CompletedProcess:
    environment = {k: v for k, v in os.environ.items() if k != "KESTRUM_SIGNING_KEY"}
    environment.update(env or {})
    return subprocess.run([*kestrum_command(), *map(str, args)], capture_output=True, text=True, env=environment,
                          cwd=cwd, timeout=300)


def ok(*args, **kw) -> str:
    done = run(*args, **kw)
    assert done.returncode == EXIT_OK, done.stderr
    assert done.stderr == ""
    return done.stdout


@pytest.fixture
def folder(tmp_path):
    """A folder of a few hundred files: nested, empty, one past a chunk boundary."""
    data = tmp_path / "survey"
    for i in range(300):
        part = data / f"part-{i // 100}" / f"tile-{i:04d}.bin"
        part.parent.mkdir(parents=True, exist_ok=True)
        part.write_bytes(os.urandom(i * 37))
    (data / "big.bin").write_bytes(os.urandom((1 << 20) + 1))
    return data


def verified(said: str) -> bool:
    """Whether a check's output ends in its VERIFIED line (which says what it rests on)."""
    return said.splitlines()[-1].startswith("VERIFIED: ")


def log_root(release: Path) -> str:
    return json.loads((release / "bundle.json").read_text())["checkpoint_manifest"]["checkpoint_log_root_hash"]


def test_release_deliver_verify_tamper_and_continue(tmp_path, folder):
    key = tmp_path / "publisher.key"
    out = ok("keygen", "--out", key)
    assert stat.S_IMODE(key.stat().st_mode) == 0o600
    assert out.startswith("key id ")

    first = tmp_path / "survey-1.release"
    summary = ok("release", folder, "--dataset", "survey", "--version", "1", "--key", key, "--out", first)
    assert "files            301 " in summary
    listing = json.loads((first / "files.json").read_text())["source_files"]
    assert [e["source_uri"] for e in listing] == sorted(e["source_uri"] for e in listing)
    tile = folder / "part-1" / "tile-0150.bin"
    entry = next(e for e in listing if e["source_uri"] == "part-1/tile-0150.bin")
    assert entry["content_hash"] == blake3.blake3(tile.read_bytes()).hexdigest()

    package = tmp_path / "tile.proof.json"
    ok("deliver", first, tile, "--out", package)
    root = log_root(first)
    report = ok("verify", package, "--artifact", tile, "--root", root)
    assert verified(report)
    as_json = json.loads(ok("verify", package, "--artifact", tile, "--root", root, "--json"))
    assert as_json["states"]["file_state"] == "Passed" and as_json["reasons"] == []

    # Without a root or a key from elsewhere the checkpoint is only self-consistent:
    # nothing was trusted, so nothing could be checked.
    unanchored = run("verify", package, "--artifact", tile)
    assert unanchored.returncode == EXIT_CANNOT_RUN and unanchored.stdout == ""
    assert "say what you trust" in unanchored.stderr

    # One byte changed: the check fails, and says why.
    tampered = tmp_path / "tampered.bin"
    data = bytearray(tile.read_bytes())
    data[len(data) // 2] ^= 1
    tampered.write_bytes(bytes(data))
    failed = run("verify", package, "--artifact", tampered, "--root", root)
    assert failed.returncode == EXIT_CHECK_FAILED
    assert "  file             Failed" in failed.stdout
    assert "does not match part-1/tile-0150.bin of the release" in failed.stdout
    assert failed.stdout.splitlines()[-1] == "NOT VERIFIED"
    # A package whose entry was edited no longer matches the listing its checkpoint commits to.
    edited = json.loads(package.read_text())
    assert edited["package_type"] == "kestrum_release_file_v2" and len(package.read_bytes()) < 8192
    edited["listing_range"] = edited["listing_range"].replace(entry["content_hash"], "0" * 64)
    forged = tmp_path / "forged.json"
    forged.write_text(json.dumps(edited))
    assert run("verify", forged, "--artifact", tile, "--root", root).returncode == EXIT_CHECK_FAILED
    # Packages the first version wrote (the whole listing) still verify, and still catch an edit.
    whole = tmp_path / "v1.json"
    whole.write_text(release_file_package_v1(first, "part-1/tile-0150.bin"))
    assert verified(ok("verify", whole, "--artifact", tile, "--root", root))
    edited = json.loads(whole.read_text())
    edited["file_listing"] = edited["file_listing"].replace(entry["content_hash"], "0" * 64)
    forged.write_text(json.dumps(edited))
    assert run("verify", forged, "--artifact", tile, "--root", root).returncode == EXIT_CHECK_FAILED

    # The next version continues the first, and its files verify against its own root.
    (folder / "part-0" / "tile-0001.bin").write_bytes(b"changed")
    (folder / "new.bin").write_bytes(b"new file")
    second = tmp_path / "survey-2.release"
    summary = ok("release", folder, "--dataset", "survey", "--version", "2", "--previous", first, "--out", second,
                 env={"KESTRUM_SIGNING_KEY": key.read_text().strip()})
    assert "continues        checkpoint://survey/1/release" in summary
    bundle = json.loads((second / "bundle.json").read_text())
    assert bundle["checkpoint_manifest"]["prior_checkpoint_ref"] == "checkpoint://survey/1/release"
    package2 = tmp_path / "new.proof.json"
    ok("deliver", second, folder / "new.bin", "--out", package2)
    assert verified(ok("verify", package2, "--artifact", folder / "new.bin", "--root", log_root(second)))
    # The first release's root does not vouch for the second.
    assert run("verify", package2, "--artifact", folder / "new.bin", "--root", root).returncode == EXIT_CHECK_FAILED


def test_a_range_of_a_file_is_delivered_and_verified_alone(tmp_path, folder):
    key = tmp_path / "publisher.key"
    ok("keygen", "--out", key)
    release = tmp_path / "r"
    ok("release", folder, "--dataset", "survey", "--version", "1", "--key", key, "--out", release)
    big = folder / "big.bin"
    package = tmp_path / "range.proof.json"
    out = ok("deliver", release, big, "--out", package, "--range", "1000:600000")
    assert "bytes 1000 to 600000 of 1048577" in out
    part = tmp_path / "part.bin"
    part.write_bytes(big.read_bytes()[1000:600000])
    assert verified(ok("verify", package, "--artifact", part, "--root", log_root(release)))
    changed = bytearray(part.read_bytes())
    changed[777] ^= 1
    part.write_bytes(bytes(changed))
    failed = run("verify", package, "--artifact", part, "--root", log_root(release))
    assert failed.returncode == EXIT_CHECK_FAILED
    assert "verify bao range proof package: range bytes do not match content_root_hash" in failed.stdout
    bad = run("deliver", release, big, "--out", tmp_path / "x.json", "--range", "5:5")
    assert bad.returncode == EXIT_CANNOT_RUN and "is not a non-empty range" in bad.stderr
    past = run("deliver", release, big, "--out", tmp_path / "y.json", "--range", "0:2000000")
    assert past.returncode == EXIT_CANNOT_RUN
    assert "the range 0:2000000 ends past the 1048577 bytes of " in past.stderr


def test_hash_and_describe_print_what_b3sum_prints(tmp_path):
    files = [tmp_path / "a.bin", tmp_path / "b c.bin"]
    files[0].write_bytes(os.urandom(3000))
    files[1].write_bytes(b"")
    expected = "".join(f"{blake3.blake3(f.read_bytes()).hexdigest()}  {f}\n" for f in files)
    assert ok("hash", *files) == expected
    if shutil.which("b3sum"):
        assert subprocess.run(["b3sum", *map(str, files)], capture_output=True, text=True).stdout == expected
    records = [json.loads(line) for line in ok("hash", "--json", *files).splitlines()]
    assert [r["content_root_hash"] for r in records] == [blake3.blake3(f.read_bytes()).hexdigest() for f in files]
    stdin = subprocess.run([*kestrum_command(), "hash", "-"], input=b"abc", capture_output=True, check=True)
    assert stdin.stdout.decode() == f"{blake3.blake3(b'abc').hexdigest()}  -\n"
    descriptor = json.loads(ok("describe", files[0], "--media-type", "application/octet-stream"))
    assert descriptor["content_root_hash"] == blake3.blake3(files[0].read_bytes()).hexdigest()
    assert descriptor["byte_length"] == 3000


@pytest.mark.parametrize("args, message", [
    (["hash", "/nonexistent/file"], "kestrum hash: "),
    (["release", "{tmp}", "--dataset", "d", "--version", "1"],
     "kestrum release: no signing key: pass --key KEYFILE or set KESTRUM_SIGNING_KEY"),
    (["release", "{tmp}/missing", "--dataset", "d", "--version", "1", "--key", "{tmp}/bad.key"],
     "kestrum release: read key file: {tmp}/bad.key is not a key file (a PEM key, or 64 hex digits)"),
    (["release", "{tmp}", "--dataset", "d", "--version", "1", "--key", "{tmp}/loose.key"],
     "kestrum release: read key file: {tmp}/loose.key can be read by other users; chmod 600 it"),
    (["keygen", "--out", "{tmp}/bad.key"],
     "kestrum keygen: {tmp}/bad.key already exists; refusing to overwrite it"),
    (["verify", "{tmp}/bad.key", "--root", "00" * 32], "kestrum verify: parse delivered package: invalid json: "),
    (["deliver", "{tmp}", "{tmp}/bad.key", "--out", "{tmp}/p.json"], "kestrum deliver: cannot read bundle "),
])
def test_errors_are_one_line_and_exit_2(tmp_path, args, message):
    (tmp_path / "bad.key").write_text("not a key\n")
    (tmp_path / "bad.key").chmod(0o600)
    (tmp_path / "loose.key").write_text("11" * 32 + "\n")
    (tmp_path / "loose.key").chmod(0o644)
    done = run(*[a.format(tmp=tmp_path) for a in args])
    assert done.returncode == EXIT_CANNOT_RUN
    assert done.stdout == ""
    assert done.stderr.startswith(message.format(tmp=tmp_path)), done.stderr
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr


def test_release_skips_links_and_special_files(tmp_path, folder):
    (folder / "link.bin").symlink_to(folder / "big.bin")
    os.mkfifo(folder / "pipe")
    key = tmp_path / "k.key"
    ok("keygen", "--out", key)
    done = run("release", folder, "--dataset", "d", "--version", "1", "--key", key, "--out", tmp_path / "r")
    assert done.returncode == EXIT_OK, done.stderr
    assert f"kestrum: skipping symbolic link {folder / 'link.bin'}" in done.stderr
    assert f"kestrum: skipping special file {folder / 'pipe'}" in done.stderr
    names = [e["source_uri"] for e in json.loads((tmp_path / "r" / "files.json").read_text())["source_files"]]
    assert "link.bin" not in names and "pipe" not in names and len(names) == 301


def test_anchor_and_check_on_a_cluster(tmp_path, folder):
    clear_proxies()
    key = tmp_path / "k.key"
    ok("keygen", "--out", key)
    releases = [tmp_path / "r1", tmp_path / "r2"]
    ok("release", folder, "--dataset", "d", "--version", "1", "--key", key, "--out", releases[0])
    ok("release", folder, "--dataset", "d", "--version", "2", "--key", key, "--out", releases[1])
    keypair = tmp_path / "id.json"
    keypair.write_text(json.dumps(solana_keypair_numbers()))
    keypair.chmod(0o600)
    standin = StandIn()
    try:
        standin.fund(str(Keypair.from_seed(bytes(range(32))).pubkey()))
        anchored = run("anchor", releases[0], "--rpc", standin.url, "--keypair", keypair, "--out", tmp_path / "a.json")
        assert anchored.returncode == EXIT_OK, anchored.stderr
        assert anchored.stdout == "" and anchored.stderr.startswith("kestrum anchor: anchored in transaction ")
        commitment = json.loads((tmp_path / "a.json").read_text())["proof_log_commitment"]
        checked = run("check-anchor", releases[0], tmp_path / "a.json", "--rpc", standin.url)
        assert checked.returncode == EXIT_OK, checked.stderr
        assert checked.stdout == f"ANCHORED: the publish envelope is in transaction {commitment['proof_log_entry_id']}\n"
        # Another release's envelope is not what was anchored.
        other = run("check-anchor", releases[1], tmp_path / "a.json", "--rpc", standin.url)
        assert other.returncode == EXIT_CHECK_FAILED
        assert other.stdout.startswith("NOT ANCHORED: public rpc proof log adaptor: proof-log linkage mismatch")
    finally:
        standin.close()
    # A cluster that cannot be reached: nothing was checked.
    unreachable = run("check-anchor", releases[0], tmp_path / "a.json", "--rpc", "http://127.0.0.1:1/")
    assert unreachable.returncode == EXIT_CANNOT_RUN
    assert unreachable.stderr.startswith("kestrum check-anchor: could not check the anchor: public rpc proof log "
                                         "adaptor: failed rpc request: ")


@pytest.mark.skipif(not shutil.which("tmux"), reason="tmux is not installed")
def test_a_terminal_shows_progress_while_stdout_gets_only_the_result(tmp_path):
    """In a real terminal (tmux), hashing a large file draws a bar on stderr; the result
    alone goes to standard output."""
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(8 << 30)  # sparse: no disk, and long enough to hash for the bar to appear
    out, status = tmp_path / "out.txt", tmp_path / "status"
    command = (f"{shlex.join(kestrum_command())} hash --threads 1 {shlex.quote(str(big))} > {shlex.quote(str(out))}; "
               f"echo $? > {shlex.quote(str(status))}; sleep 30")
    tmux = ["tmux", "-L", f"kestrum-test-{os.getpid()}", "-f", "/dev/null"]
    subprocess.run([*tmux, "new-session", "-d", "-x", "120", "-y", "8", command], check=True)
    screens = []
    try:
        deadline = time.monotonic() + 240
        while not status.exists() and time.monotonic() < deadline:
            screens.append(subprocess.run([*tmux, "capture-pane", "-p"], capture_output=True, text=True).stdout)
            time.sleep(0.2)
        final = subprocess.run([*tmux, "capture-pane", "-p"], capture_output=True, text=True).stdout
    finally:
        subprocess.run([*tmux, "kill-server"], capture_output=True)
    assert status.read_text() == "0\n"
    bars = [s for s in screens if "0/1 files" in s and "B/s" in s]
    assert bars, "no progress bar was drawn:\n" + "\n---\n".join(screens[-3:])
    assert "8.00G" in bars[-1] and "%|" in bars[-1]
    root = _core.blake3_hash_file_root(str(big), 1 << 20, 2).hex()
    assert out.read_text() == f"{root}  {big}\n"
    assert "files" not in final, "the bar was left on the screen"


def test_help_shows_an_example_for_every_command():
    for command in ["hash", "describe", "keygen", "release", "deliver", "verify", "anchor", "check-anchor"]:
        text = ok(command, "--help")
        assert f"example:\n  kestrum {command} " in text


# --- faults a user cannot see coming ------------------------------------------------------


@pytest.fixture
def released(tmp_path, folder):
    key = tmp_path / "k.key"
    ok("keygen", "--out", key)
    out = tmp_path / "r1"
    ok("release", folder, "--dataset", "d", "--version", "1", "--key", key, "--out", out)
    return out, key


@pytest.fixture
def funded(tmp_path):
    """A cluster stand-in that behaves as today's clusters do, and a keypair file whose
    key it has funded."""
    clear_proxies()
    keypair = tmp_path / "id.json"
    keypair.write_text(json.dumps(solana_keypair_numbers()))
    keypair.chmod(0o600)
    standin = StandIn(mode="today")
    try:
        standin.fund(str(Keypair.from_seed(bytes(range(32))).pubkey()))
        yield standin, keypair
    finally:
        standin.close()


def test_an_anchor_checks_its_output_before_it_pays(tmp_path, released, funded):
    release, _ = released
    standin, keypair = funded
    taken = tmp_path / "taken.json"
    taken.write_text("someone else's\n")
    for out in (taken, tmp_path / "no-such-folder" / "a.json"):
        refused = run("anchor", release, "--rpc", standin.url, "--keypair", keypair, "--out", out)
        assert refused.returncode == EXIT_CANNOT_RUN and refused.stderr.count("\n") == 1, refused.stderr
    assert "sendTransaction" not in standin.methods()

    # The output is taken while the transaction is being finalized: the paid anchor is
    # printed, and the message names the signature and the command that finishes it.
    standin.configure(lag=2.0)
    out = tmp_path / "a.json"
    process = subprocess.Popen([*kestrum_command(), "anchor", str(release), "--rpc", standin.url, "--keypair",
                                str(keypair), "--out", str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    deadline = time.monotonic() + 60
    while "sendTransaction" not in standin.methods() and time.monotonic() < deadline:
        time.sleep(0.05)
    out.write_text("taken meanwhile\n")
    stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == EXIT_CANNOT_RUN
    assert stderr.count("\n") == 1 and "is anchored and it is printed on standard output" in stderr, stderr
    signature = json.loads(stdout)["proof_log_receipt"]["entry_id"]
    assert f"--finish {signature}" in stderr
    assert out.read_text() == "taken meanwhile\n"
    # The command it names completes the anchor without sending again.
    finish = shlex.split(stderr.split("to write it again: ", 1)[1].strip())
    finish[finish.index("--out") + 1] = str(tmp_path / "finished.json")
    sends = standin.methods().count("sendTransaction")
    done = subprocess.run([*kestrum_command(), *finish[1:]], capture_output=True, text=True, timeout=120)
    assert done.returncode == EXIT_OK, done.stderr
    finished = json.loads((tmp_path / "finished.json").read_text())
    first = json.loads(stdout)
    assert finished["proof_log_commitment"] == first["proof_log_commitment"]
    assert finished["proof_log_receipt"]["entry_id"] == signature
    assert standin.methods().count("sendTransaction") == sends


def test_check_anchor_without_a_verdict_is_not_a_verdict(tmp_path, released, funded):
    """A cluster that is unhealthy, or that has not finalized the transaction within the
    timeout, says nothing about the anchor: exit 2, never NOT ANCHORED."""
    release, _ = released
    standin, keypair = funded
    assert run("anchor", release, "--rpc", standin.url, "--keypair", keypair, "--out",
               tmp_path / "a.json").returncode == EXIT_OK
    assert ok("check-anchor", release, tmp_path / "a.json", "--rpc", standin.url).startswith("ANCHORED")
    unhealthy = {"jsonrpc": "2.0", "id": 1, "error": {"code": -32005, "message": "Node is unhealthy"}}
    standin.configure(overrides={"getTransaction": unhealthy})
    sick = run("check-anchor", release, tmp_path / "a.json", "--rpc", standin.url)
    assert sick.returncode == EXIT_CANNOT_RUN and sick.stdout == ""
    assert sick.stderr.startswith("kestrum check-anchor: could not check the anchor: ") and "-32005" in sick.stderr
    # The anchor's transaction not yet finalized when the wait ends (the stand-in's
    # finalization lag now reaches past it).
    standin.configure(overrides={}, lag=60)
    waited = run("check-anchor", release, tmp_path / "a.json", "--rpc", standin.url, "--timeout", "2")
    assert waited.returncode == EXIT_CANNOT_RUN and waited.stdout == "", waited.stdout
    assert "could not check the anchor" in waited.stderr and "missing transaction payload" in waited.stderr
    first = json.loads((tmp_path / "a.json").read_text())["proof_log_commitment"]
    # A signature the cluster has never seen is a verdict.
    never = tmp_path / "never.json"
    never.write_text(json.dumps(dict(first, proof_log_entry_id=str(Keypair().sign_message(b"never sent")))))
    unknown = run("check-anchor", release, never, "--rpc", standin.url, "--timeout", "5")
    assert unknown.returncode == EXIT_CHECK_FAILED
    assert unknown.stdout == "NOT ANCHORED: public rpc proof log adaptor: missing transaction payload\n"


def test_deliver_refuses_a_file_under_another_files_name(tmp_path, folder, released):
    release, _ = released
    tile = folder / "part-1" / "tile-0150.bin"
    done = run("deliver", release, tile, "--name", "part-0/tile-0001.bin", "--out", tmp_path / "p.json")
    assert done.returncode == EXIT_CANNOT_RUN
    assert f"{tile} is not part-0/tile-0001.bin of the release: its content root is" in done.stderr
    assert not (tmp_path / "p.json").exists()
    # Under its own name it is delivered.
    ok("deliver", release, tile, "--name", "part-1/tile-0150.bin", "--out", tmp_path / "p.json")


def test_a_release_of_dot_is_the_release_of_the_folder_by_name(tmp_path, folder):
    key = tmp_path / "k.key"
    ok("keygen", "--out", key)
    common = ["--dataset", "d", "--version", "1", "--key", key, "--issued-at", "2026-12-13T00:00:00Z"]
    ok("release", ".", *common, "--out", tmp_path / "dot", cwd=folder)
    ok("release", folder, *common, "--out", tmp_path / "named")
    assert (tmp_path / "dot" / "bundle.json").read_bytes() == (tmp_path / "named" / "bundle.json").read_bytes()
    assert "kestrum release of survey" in (tmp_path / "dot" / "bundle.json").read_text()


def test_a_key_given_in_place_of_its_file_is_never_shown(tmp_path, folder):
    seed = "7a" * 32
    for args in (["release", folder, "--dataset", "d", "--version", "1", "--key", seed],
                 ["release", folder, "--dataset", "d", "--version", "1", seed, "--key", "x"],
                 ["keygen", "--out", tmp_path / "k", seed]):
        done = run(*args)
        assert done.returncode == EXIT_CANNOT_RUN and done.stderr.count("\n") == 1
        assert seed not in done.stderr and seed not in done.stdout, done.stderr


def test_hash_names_every_file_it_cannot_hash_and_escapes_names_like_b3sum(tmp_path):
    odd = [tmp_path / "line\nbreak.bin", tmp_path / "back\\slash.bin", tmp_path / "plain.bin"]
    for path in odd:
        path.write_bytes(b"content of " + os.fsencode(path.name))
    expected = subprocess.run(["b3sum", *map(str, odd)], capture_output=True).stdout if shutil.which("b3sum") else None
    out = subprocess.run([*kestrum_command(), "hash", *map(str, odd)], capture_output=True, check=True).stdout
    lines = out.split(b"\n")[:-1]
    assert len(lines) == 3 and lines[0].startswith(b"\\") and b"line\\nbreak.bin" in lines[0]
    assert b"back\\\\slash.bin" in lines[1] and not lines[2].startswith(b"\\")
    if expected is not None:
        assert out == expected
    locked = tmp_path / "dir"
    locked.mkdir()
    cases = {tmp_path / "missing.bin": "No such file or directory", locked: "path must point to a regular file"}
    done = run("hash", *cases, odd[2])
    assert done.returncode == EXIT_CANNOT_RUN
    errors = done.stderr.splitlines()
    assert len(errors) == 2 and done.stdout.count("\n") == 1
    for line, (path, reason) in zip(errors, cases.items()):
        assert line.startswith(f"kestrum hash: {path}: ") and reason in line, line


def test_hash_streams_standard_input_in_bounded_memory(tmp_path):
    piece = os.urandom(1 << 20)
    hasher = blake3.blake3()
    data = tmp_path / "input.bin"
    with open(data, "wb") as f:
        for _ in range(384):
            f.write(piece)
            hasher.update(piece)
    with open(data, "rb") as stdin:
        done, peak = run_with_peak([*kestrum_command(), "hash", "-"], stdin=stdin)
    assert done.returncode == 0
    assert done.stdout == f"{hasher.hexdigest()}  -\n".encode()
    # KiB: 384 MiB went through (AddressSanitizer's quarantine keeps freed pieces a while).
    assert peak < (1024 if os.environ.get("KESTRUM_SANITIZERS") else 150) * 1024


def test_a_closed_standard_output_ends_the_command_quietly(tmp_path):
    (tmp_path / "a.bin").write_bytes(b"a")
    process = subprocess.Popen([*kestrum_command(), "hash", str(tmp_path / "a.bin"), "-"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = process.stdout.readline()
    assert first.endswith(b"a.bin\n")
    process.stdout.close()  # as `| head -1` does
    process.stdin.write(b"more")
    process.stdin.close()
    assert process.wait(timeout=60) == 141
    assert process.stderr.read() == b""


def test_a_range_is_proved_with_a_given_outboard_or_one_made_in_tmpdir(tmp_path, folder, released):
    release, _ = released
    big = folder / "big.bin"
    nowhere = tmp_path / "no-such-tmp"
    failed = run("deliver", release, big, "--out", tmp_path / "p.json", "--range", "10:20000",
                 env={"TMPDIR": str(nowhere)})
    assert failed.returncode == EXIT_CANNOT_RUN and f"temporary outboard in {nowhere}" in failed.stderr, failed.stderr
    outboard = tmp_path / "big.obao"
    _core.bao_outboard_file(str(big), str(outboard))
    ok("deliver", release, big, "--out", tmp_path / "p.json", "--range", "10:20000", "--outboard", outboard,
       env={"TMPDIR": str(nowhere)})
    part = tmp_path / "part.bin"
    part.write_bytes(big.read_bytes()[10:20000])
    assert verified(ok("verify", tmp_path / "p.json", "--artifact", part, "--root", log_root(release)))
    # A delivered range of another length is judged before anything is read.
    huge = tmp_path / "huge.bin"
    with open(huge, "wb") as f:
        f.truncate(1 << 40)
    wrong = run("verify", tmp_path / "p.json", "--artifact", huge, "--root", log_root(release))
    assert wrong.returncode == EXIT_CHECK_FAILED and "holds 1099511627776 bytes; the range proof is of 19990" in \
        wrong.stdout


def test_each_command_line_builds_only_its_own_group_and_the_help_all():
    import argparse

    from kestrum import cli

    def commands(p):
        return set(next(a for a in p._actions if isinstance(a, argparse._SubParsersAction)).choices)

    assert commands(cli.parser()) == set(cli.COMMANDS)
    for name, group in cli.COMMANDS.items():
        assert commands(cli.parser(name)) == {c for c, g in cli.COMMANDS.items() if g == group}
    assert commands(cli.parser("no-such-command")) == set(cli.COMMANDS)


def test_small_things_a_person_meets(tmp_path, folder):
    key = tmp_path / "k.key"
    ok("keygen", "--out", key)
    release = tmp_path / "r"
    ok("release", folder, "--dataset", "d", "--version", "1", "--key", key, "--out", release)
    # A name typed with a control character is shown escaped, on one line.
    done = run("deliver", release, "--name", "part-0/\x1b[2Jtile.bin", "--out", tmp_path / "p.json")
    assert done.returncode == EXIT_CANNOT_RUN and "\x1b" not in done.stderr and "\\x1b[2Jtile.bin" in done.stderr
    assert done.stderr.count("\n") == 1
    # The release and the folder given the other way round: said which is which.
    swapped = run("verify-release", release, folder, "--trust", key.with_name("k.key.pub"))
    assert swapped.returncode == EXIT_CANNOT_RUN
    assert f"kestrum verify-release {folder} --release {release}" in swapped.stderr, swapped.stderr
    version = run("--version")
    assert version.returncode == EXIT_OK and version.stdout == f"kestrum {kestrum.__version__}\n"


def test_a_delivered_file_that_is_not_there_is_named(tmp_path, folder):
    key = tmp_path / "k.key"
    ok("keygen", "--out", key)
    ok("release", folder, "--dataset", "d", "--version", "1", "--key", key, "--out", tmp_path / "r")
    ok("deliver", tmp_path / "r", folder / "big.bin", "--out", tmp_path / "p.json")
    done = run("verify", tmp_path / "p.json", "--artifact", tmp_path / "gone.bin", "--root", log_root(tmp_path / "r"))
    assert done.returncode == EXIT_CANNOT_RUN and done.stderr.count("\n") == 1
    assert f"{tmp_path / 'gone.bin'}: failed to stat path: No such file or directory" in done.stderr
