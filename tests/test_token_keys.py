"""Release keys held by a PKCS#11 token (SoftHSM2 here): the token signs, the private key
never leaves it, and nothing above the signer can tell: a release signed on the token is
byte for byte the one the same key signs from a file. A token key that cannot be used
says why in one line and leaves nothing written."""

import json
import os
import subprocess

import pytest
from solders.keypair import Keypair

import kestrum
from kestrum import keys
from standin import StandIn, clear_proxies, solana_keypair_numbers
from test_cli import EXIT_CANNOT_RUN, ok, run, verified
from tokens import MODULE, PIN

ISSUED_AT = "2026-12-13T12:00:00Z"


def survey(tmp_path, count=6):
    folder = tmp_path / "survey"
    for i in range(count):
        (folder / f"part/{i}.bin").parent.mkdir(parents=True, exist_ok=True)
        (folder / f"part/{i}.bin").write_bytes(os.urandom(500 + i))
    return folder


def openssl_pair(tmp_path, name):
    """An Ed25519 key made by OpenSSL (PKCS#8 PEM, mode 600) and its public key beside it."""
    secret, public = tmp_path / name, tmp_path / (name + ".pub")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(secret)], check=True)
    secret.chmod(0o600)
    public.write_text(subprocess.run(["openssl", "pkey", "-in", str(secret), "-pubout"], capture_output=True,
                                     text=True, check=True).stdout)
    return secret, public


def key_id_of(public):
    return ok("key", "show", public).split("key id")[1].split()[0]


def test_a_release_signed_on_the_token_is_byte_identical_to_one_signed_from_the_file(tmp_path, token):
    folder = survey(tmp_path)
    secret, public = openssl_pair(tmp_path, "publisher.pem")
    uri = token.import_key(secret, "release")
    for key, out in ((uri, "on-token"), (secret, "from-file")):
        ok("release", folder, "--dataset", "survey", "--version", "1", "--key", key, "--out", tmp_path / out,
           "--issued-at", ISSUED_AT, "--sha256")
    for name in ("bundle.json", "files.json", "release.intoto.jsonl", "summary.txt"):
        assert (tmp_path / "on-token" / name).read_bytes() == (tmp_path / "from-file" / name).read_bytes(), name
    # The file state records when the folder was walked (a clock reading of each run),
    # and so its signature differs; what it says of the files is the same.
    states = [json.loads((tmp_path / out / "file-state.json").read_text()) for out in ("on-token", "from-file")]
    assert states[0]["files"] == states[1]["files"] and states[0]["listing_root"] == states[1]["listing_root"]
    assert verified(ok("verify-release", folder, "--release", tmp_path / "on-token", "--trust", public))

    shown = ok("key", "show", uri, "--public-out", tmp_path / "token.pub")
    assert f"key id   {key_id_of(public)}" in shown and "PKCS#11 token key (token publisher, object release)" in shown
    assert (tmp_path / "token.pub").read_text() == public.read_text()


def test_a_token_key_releases_continues_hands_over_across_kinds_delivers_and_anchors(tmp_path, token):
    clear_proxies()
    folder = survey(tmp_path)
    uri = token.uri("release")
    made = ok("keygen", "--key", uri, "--out", tmp_path / "token.pub")
    assert "made on the token" in made and (tmp_path / "token.pub").read_text().startswith("-----BEGIN PUBLIC KEY")
    ok("keygen", "--out", tmp_path / "a.key")
    trust = ["--trust", tmp_path / "token.pub"]

    def release(version, key, *extra):
        ok("release", folder, "--dataset", "survey", "--version", version, "--key", key, "--out",
           tmp_path / f"r{version}", *extra)

    release("1", uri)
    (folder / "part/0.bin").write_bytes(b"changed")
    # The module and the PIN may come from the environment, and the key too.
    environment = {"KESTRUM_SIGNING_KEY": token.uri("release", module=None, pin_source=None),
                   "KESTRUM_PKCS11_MODULE": MODULE, "KESTRUM_PKCS11_PIN": PIN}
    done = run("release", folder, "--dataset", "survey", "--version", "2", "--previous", tmp_path / "r1", "--out",
               tmp_path / "r2", env=environment)
    assert done.returncode == 0, done.stderr
    # From the token to a file key, and from the file key to another key on the token
    # (named by its URI); a key that signed the line never takes it back.
    ok("handover", tmp_path / "r2", "--key", uri, "--to", tmp_path / "a.key.pub", "--effective-from", "3", "--out",
       tmp_path / "h3.json")
    release("3", tmp_path / "a.key", "--previous", tmp_path / "r2", "--handover", tmp_path / "h3.json")
    successor = token.uri("successor")
    ok("keygen", "--key", successor)
    ok("handover", tmp_path / "r3", "--key", tmp_path / "a.key", "--to", successor, "--effective-from", "4", "--out",
       tmp_path / "h4.json")
    release("4", successor, "--previous", tmp_path / "r3", "--handover", tmp_path / "h4.json")
    said = ok("verify-release", folder, "--release", tmp_path / "r4", *trust)
    assert verified(said)
    assert kestrum.Release.open(tmp_path / "r4").key_id == kestrum.key_info(successor).key_id

    ok("deliver", tmp_path / "r4", folder / "part/1.bin", "--out", tmp_path / "p.json")
    assert verified(ok("verify", tmp_path / "p.json", "--artifact", folder / "part/1.bin", *trust))
    keypair = tmp_path / "id.json"
    keypair.write_text(json.dumps(solana_keypair_numbers()))
    keypair.chmod(0o600)
    standin = StandIn()
    try:
        standin.fund(str(Keypair.from_seed(bytes(range(32))).pubkey()))
        anchored = run("anchor", tmp_path / "r4", "--rpc", standin.url, "--keypair", keypair, "--out",
                       tmp_path / "anchor.json")
        assert anchored.returncode == 0, anchored.stderr
        checked = run("check-anchor", tmp_path / "r4", tmp_path / "anchor.json", "--rpc", standin.url)
        assert checked.returncode == 0, checked.stderr
    finally:
        standin.close()


def wrong_pin(tmp_path, token):
    wrong = tmp_path / "wrong.pin"
    wrong.write_text("0000-0000\n")
    wrong.chmod(0o600)
    return token.uri("release", pin_source=str(wrong))


def open_pin(tmp_path, token):
    shared = tmp_path / "shared.pin"
    shared.write_text(PIN + "\n")
    shared.chmod(0o644)
    return token.uri("release", pin_source=str(shared))


UNUSABLE = {
    "wrong PIN": (wrong_pin, "wrong PIN for token publisher"),
    "PIN file others can read": (open_pin, "can be read by other users; chmod 600 it"),
    "no PIN": (lambda t, k: k.uri("release", pin_source=None), "no PIN for token publisher"),
    "PIN in the URI": (lambda t, k: k.uri("release") + "&pin-value=" + PIN, "a PIN is never given in the URI"),
    "missing object": (lambda t, k: k.uri("absent"), "token publisher holds no private key labelled absent"),
    "missing token": (lambda t, k: k.uri("release", token="elsewhere"), "no token labelled elsewhere"),
    "missing module": (lambda t, k: k.uri("release", module="/opt/none/libpkcs11.so"),
                       "cannot load PKCS#11 module /opt/none/libpkcs11.so"),
    "no module": (lambda t, k: k.uri("release", module=None), "no PKCS#11 module: give module-path=PATH"),
    "not a module": (lambda t, k: k.uri("release", module="/lib/x86_64-linux-gnu/libz.so.1"),
                     "is not a PKCS#11 module"),
    "relative module": (lambda t, k: k.uri("release", module="libsofthsm2.so"), "must be an absolute path"),
}


@pytest.mark.parametrize("case", UNUSABLE, ids=list(UNUSABLE))
def test_a_token_key_that_cannot_be_used_says_why_in_one_line_and_writes_nothing(tmp_path, token, case):
    make, reason = UNUSABLE[case]
    ok("keygen", "--key", token.uri("release"))
    folder = survey(tmp_path, 2)
    uri = make(tmp_path, token)
    done = run("release", folder, "--dataset", "survey", "--version", "1", "--key", uri, "--out", tmp_path / "r1")
    assert done.returncode == EXIT_CANNOT_RUN and done.stdout == ""
    assert done.stderr.count("\n") == 1 and reason in done.stderr, done.stderr
    assert PIN not in done.stderr
    assert not (tmp_path / "r1").exists() and not any(p.name.startswith(".") for p in tmp_path.iterdir())


def test_keygen_on_a_token_never_replaces_a_key(tmp_path, token):
    uri = token.uri("release")
    first = ok("keygen", "--key", uri)
    done = run("keygen", "--key", uri)
    assert done.returncode == EXIT_CANNOT_RUN and "already holds a key labelled release" in done.stderr
    assert first.split()[2] == kestrum.key_info(uri).key_id


def test_a_token_taken_away_mid_command_fails_the_release_and_leaves_nothing(tmp_path, token):
    folder = survey(tmp_path)
    kestrum.Key.generate(token.uri("release"))
    key = kestrum.Key.load(token.uri("release"))  # the session is open from here on
    token.remove()
    with pytest.raises(kestrum.ReleaseError, match="the token or its key is gone"):
        kestrum.release(folder, key=key, dataset="survey", version="1", out=tmp_path / "r1")
    assert not (tmp_path / "r1").exists() and sorted(p.name for p in tmp_path.iterdir()) == ["hsm", "survey"]


@pytest.mark.parametrize("on_token", [False, True], ids=["file key", "token key"])
def test_a_release_signs_a_handful_of_times_however_many_files_it_lists(tmp_path, token, on_token):
    if on_token:
        key = kestrum.Key.generate(token.uri("release"))
    else:
        key = kestrum.Key.generate(tmp_path / "a.key")
    made = []
    for count in (3, 300):
        folder = survey(tmp_path / str(count), count)
        before = keys.signatures_made()
        kestrum.release(folder, key=key, dataset="survey", version="1", out=tmp_path / f"r{count}")
        made.append(keys.signatures_made() - before)
    # The release signs its transform, checkpoint and publish envelopes, its file state and
    # its statement; the check made before hashing (on a stand-in entry) signs the first
    # three and a statement. Per release, not per file.
    assert made == [9, 9]


def test_ctrl_c_during_a_release_on_a_token_stops_it_cleanly_and_leaves_nothing(tmp_path, token):
    import signal
    import time

    from test_cli import kestrum_command

    folder = tmp_path / "big"
    folder.mkdir()
    with open(folder / "sparse.bin", "wb") as f:
        f.truncate(8 << 30)  # hashing takes long enough to be interrupted, and costs no disk
    ok("keygen", "--key", token.uri("release"))
    process = subprocess.Popen([*kestrum_command(), "release", str(folder), "--dataset", "d", "--version", "1",
                                "--key", token.uri("release"), "--out", str(tmp_path / "r1")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # Interrupted once its session on the token is open (the module is loaded).
    maps = f"/proc/{process.pid}/maps"
    deadline = time.monotonic() + 60
    while process.poll() is None and time.monotonic() < deadline:
        try:
            if "libsofthsm2" in open(maps).read():
                break
        except OSError:
            pass
        time.sleep(0.01)
    time.sleep(0.2)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert (process.returncode, stderr) == (130, "kestrum release: interrupted\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["big", "hsm"]
