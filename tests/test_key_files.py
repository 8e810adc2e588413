"""Key files say what they are: a signing key is PKCS#8 PEM and its public key
SubjectPublicKeyInfo PEM (what OpenSSL and `cryptography` read and write), earlier hex
files are read where their role is plain, and a secret key is never taken for a public
one, nor the other way round. No secret ever reaches an output, a message or a written
file."""

import base64
import json
import os
import subprocess

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from solders.keypair import Keypair

from kestrum import _core
from standin import StandIn, clear_proxies, solana_keypair_numbers
from test_cli import EXIT_CANNOT_RUN, kestrum_command, ok, run, verified
from tokens import PIN as TOKEN_PIN

ISSUED_AT = "2026-12-13T12:00:00Z"
PASSPHRASE = "correct horse battery staple"


def keygen(path):
    said = ok("keygen", "--out", path)
    return said.split()[2]  # "key id ID written to ..."


def seed_of(path) -> bytes:
    text = path.read_bytes()
    key = serialization.load_pem_private_key(text, PASSPHRASE.encode() if b"ENCRYPTED" in text else None)
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def legacy_pair(tmp_path, name="c.key", seed=bytes(range(100, 132))):
    """A key as the first keygen wrote it: the seed in hex (mode 600), the key id in hex
    beside it (NAME.pub, mode 644)."""
    secret, public = tmp_path / name, tmp_path / (name + ".pub")
    secret.write_text(seed.hex() + "\n")
    secret.chmod(0o600)
    public.write_text(_core.key_id_from_signing_key_hex(seed.hex()) + "\n")
    public.chmod(0o644)
    return secret, public


def test_keygen_writes_standard_pem_that_openssl_and_cryptography_read(tmp_path):
    key = tmp_path / "publisher.key"
    key_id = keygen(key)
    assert key.read_text().startswith("-----BEGIN PRIVATE KEY-----\n") and oct(key.stat().st_mode & 0o777) == "0o600"
    public = key.with_name("publisher.key.pub")
    assert public.read_text().startswith("-----BEGIN PUBLIC KEY-----\n")
    secret = serialization.load_pem_private_key(key.read_bytes(), None)
    raw = secret.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    assert raw.hex() == key_id == _core.key_id_from_key_file(str(public))
    loaded = serialization.load_pem_public_key(public.read_bytes())
    assert loaded.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex() == key_id
    derived = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout"], capture_output=True, text=True,
                             check=True).stdout
    assert derived == public.read_text()


def test_keys_made_by_openssl_and_cryptography_sign_releases(tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "f.bin").write_bytes(b"data")
    by_openssl = tmp_path / "openssl.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(by_openssl)], check=True)
    by_openssl.chmod(0o600)
    by_cryptography = tmp_path / "cryptography.pem"
    by_cryptography.write_bytes(ed25519.Ed25519PrivateKey.generate().private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    by_cryptography.chmod(0o600)
    for n, key in enumerate((by_openssl, by_cryptography)):
        public = key.with_name(key.name + ".pub")
        public.write_text(subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout"], capture_output=True,
                                         text=True, check=True).stdout)
        summary = ok("release", folder, "--dataset", "d", "--version", "1", "--key", key, "--out", tmp_path / f"r{n}")
        key_id = seed_of(key) and ed25519.Ed25519PrivateKey.from_private_bytes(seed_of(key)).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
        assert f"signed by        {key_id}" in summary
        assert verified(ok("verify-release", folder, "--release", tmp_path / f"r{n}", "--trust", public))


def openssl_key(tmp_path, name, *args):
    path = tmp_path / name
    subprocess.run(["openssl", "genpkey", *args, "-out", str(path)], check=True, capture_output=True)
    path.chmod(0o600)
    return path


@pytest.mark.parametrize("make, reason", [
    (lambda t: openssl_key(t, "enc.pem", "-algorithm", "ed25519", "-aes-256-cbc", "-pass", "pass:secret"),
     "is encrypted: give its passphrase (--passphrase-file FILE, or KESTRUM_KEY_PASSPHRASE)"),
    (lambda t: openssl_key(t, "ec.pem", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"),
     "holds EC key; kestrum signs with Ed25519 keys"),
    (lambda t: damaged(t), "is a damaged private key file"),
    (lambda t: written(t, "ssh", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n"
                                 "-----END OPENSSH PRIVATE KEY-----\n"),
     "is in the OPENSSH PRIVATE KEY format; kestrum reads Ed25519 keys as PKCS#8 PEM"),
    (lambda t: written(t, "cert", "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"),
     "is a PEM file of CERTIFICATE, not a key"),
    (lambda t: written(t, "words", "correct horse battery staple\n"),
     "is not a key file (a PEM key, or 64 hex digits)"),
    (lambda t: written(t, "big", "0" * 20000), "is not a key file (larger than 16 KiB)"),
])
def test_a_signing_key_that_cannot_be_used_says_why_in_one_line(tmp_path, make, reason):
    key = make(tmp_path)
    done = run("release", tmp_path, "--dataset", "d", "--version", "1", "--key", key, "--out", tmp_path / "r")
    assert done.returncode == EXIT_CANNOT_RUN and done.stdout == "" and done.stderr.count("\n") == 1, done.stderr
    assert reason in done.stderr and str(key) in done.stderr, done.stderr
    assert "-----" not in done.stderr and not (tmp_path / "r").exists()


def written(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    path.chmod(0o600)
    return path


def damaged(tmp_path):
    text = ed25519.Ed25519PrivateKey.generate().private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()
    lines = text.splitlines()
    return written(tmp_path, "damaged.pem", "\n".join([lines[0], lines[1][:20], lines[-1]]) + "\n")


def test_a_public_key_of_another_algorithm_is_refused(tmp_path):
    ec = openssl_key(tmp_path, "ec.pem", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
    public = tmp_path / "ec.pem.pub"
    public.write_text(subprocess.run(["openssl", "pkey", "-in", str(ec), "-pubout"], capture_output=True, text=True,
                                     check=True).stdout)
    with pytest.raises(ValueError, match="holds EC key; kestrum signs with Ed25519 keys"):
        _core.key_id_from_key_file(str(public))


@pytest.fixture
def keys_and_release(tmp_path):
    """Keys a and b (PEM), a key c in the earlier hex form, and a release signed by a."""
    folder = tmp_path / "survey"
    folder.mkdir()
    (folder / "f.bin").write_bytes(os.urandom(1000))
    a, b = tmp_path / "a.key", tmp_path / "b.key"
    keygen(a)
    keygen(b)
    legacy_pair(tmp_path)
    for public in ("a.key.pub", "b.key.pub", "c.key.pub"):
        (tmp_path / public).chmod(0o600)  # read by no one else: still a public key
    ok("release", folder, "--dataset", "survey", "--version", "1", "--key", a, "--out", tmp_path / "r1",
       "--issued-at", ISSUED_AT)
    ok("deliver", tmp_path / "r1", folder / "f.bin", "--out", tmp_path / "p.json")
    return tmp_path


WRONG_KIND = {
    "release --key PUBLIC": (["release", "{t}/survey", "--dataset", "survey", "--version", "2", "--key",
                              "{t}/a.key.pub", "--out", "{t}/out"], "{t}/a.key.pub is a public key; give {t}/a.key"),
    "release --key PUBLIC (hex)": (["release", "{t}/survey", "--dataset", "survey", "--version", "2", "--key",
                                    "{t}/c.key.pub", "--out", "{t}/out"],
                                   "{t}/c.key.pub is a public key; give {t}/c.key"),
    "handover --key PUBLIC": (["handover", "{t}/r1", "--key", "{t}/a.key.pub", "--to", "{t}/b.key.pub",
                               "--effective-from", "2", "--out", "{t}/out"],
                              "{t}/a.key.pub is a public key; give {t}/a.key"),
    "handover --to SECRET": (["handover", "{t}/r1", "--key", "{t}/a.key", "--to", "{t}/b.key", "--effective-from", "2",
                              "--out", "{t}/out"], "{t}/b.key is a secret key; give {t}/b.key.pub"),
    "handover --to SECRET (hex)": (["handover", "{t}/r1", "--key", "{t}/a.key", "--to", "{t}/c.key",
                                    "--effective-from", "2", "--out", "{t}/out"],
                                   "{t}/c.key is a secret key; give {t}/c.key.pub"),
    "verify-release --trust SECRET": (["verify-release", "{t}/survey", "--release", "{t}/r1", "--trust", "{t}/a.key"],
                                      "{t}/a.key is a secret key; give {t}/a.key.pub"),
    "verify-release --statement --trust SECRET": (["verify-release", "{t}/survey", "--statement",
                                                   "{t}/r1/release.intoto.jsonl", "--trust", "{t}/c.key"],
                                                  "{t}/c.key is a secret key; give {t}/c.key.pub"),
    "verify --trust SECRET": (["verify", "{t}/p.json", "--artifact", "{t}/survey/f.bin", "--trust", "{t}/b.key"],
                              "{t}/b.key is a secret key; give {t}/b.key.pub"),
}


@pytest.mark.parametrize("case", WRONG_KIND)
def test_a_key_of_the_other_kind_is_refused_by_every_command(keys_and_release, case):
    t = keys_and_release
    args, message = WRONG_KIND[case]
    done = run(*[a.format(t=t) for a in args])
    assert done.returncode == EXIT_CANNOT_RUN and done.stdout == "", done.stdout
    assert done.stderr.count("\n") == 1 and message.format(t=t) in done.stderr, done.stderr
    assert not (t / "out").exists()
    assert_no_secret(done.stderr, secrets_of(t))


def test_a_key_of_the_other_kind_is_refused_by_the_library_and_the_environment(keys_and_release):
    t = keys_and_release
    for public in ("a.key.pub", "c.key.pub"):
        with pytest.raises(ValueError, match=f"{public} is a public key"):
            _core.signing_key_from_file(str(t / public))
    for secret in ("a.key", "c.key"):
        with pytest.raises(ValueError, match=f"{secret} is a secret key"):
            _core.key_id_from_key_file(str(t / secret))
    with pytest.raises(ValueError, match="KESTRUM_SIGNING_KEY holds a public key"):
        _core.signing_key_from_text((t / "a.key.pub").read_text(), "KESTRUM_SIGNING_KEY")
    done = run("release", t / "survey", "--dataset", "survey", "--version", "2", "--out", t / "out",
               env={"KESTRUM_SIGNING_KEY": (t / "a.key.pub").read_text()})
    assert done.returncode == EXIT_CANNOT_RUN and "KESTRUM_SIGNING_KEY holds a public key" in done.stderr
    # A signing key in the environment, PEM or hex, signs.
    for text in ((t / "a.key").read_text(), seed_of(t / "a.key").hex()):
        assert _core.signing_key_from_text(text, "KESTRUM_SIGNING_KEY") == seed_of(t / "a.key").hex()


def test_earlier_hex_key_files_are_read_where_their_role_is_plain(tmp_path):
    secret, public = legacy_pair(tmp_path)
    key_id = public.read_text().strip()
    assert _core.key_id_from_signing_key_hex(_core.signing_key_from_file(str(secret))) == key_id
    assert _core.key_id_from_key_file(str(public)) == key_id
    # A key id kept in any file others may read is a public key.
    saved = tmp_path / "publisher-id.txt"
    saved.write_text(key_id.upper() + "\n")
    saved.chmod(0o644)
    assert _core.key_id_from_key_file(str(saved)) == key_id
    # Hex only its owner can read, without a .pub name: kestrum cannot tell, and says so.
    saved.chmod(0o600)
    with pytest.raises(ValueError, match="holds 64 hex digits that only its owner can read"):
        _core.key_id_from_key_file(str(saved))
    # A secret others can read is refused as a signing key.
    secret.chmod(0o644)
    with pytest.raises(ValueError, match="can be read by other users; chmod 600 it"):
        _core.signing_key_from_file(str(secret))


# --- no secret ever leaves its file ---------------------------------------------------------


def secrets_of(folder) -> list[bytes]:
    """Every form a secret of the run could take in an output: the seeds of the PEM and
    hex keys and of the Solana keypair, as raw bytes, hex (either case) and base64, and
    the base64 body of each PEM secret key file."""
    seeds = [seed_of(folder / name) for name in ("a.key", "b.key", "d.pem") if (folder / name).exists()]
    if (folder / "c.key").exists():
        seeds.append(bytes.fromhex((folder / "c.key").read_text().strip()))
    seeds.append(bytes(solana_keypair_numbers()[:32]))
    forms = []
    for seed in seeds:
        forms += [seed, seed.hex().encode(), seed.hex().upper().encode(), base64.b64encode(seed)[:40],
                  base64.urlsafe_b64encode(seed)[:40], json.dumps(list(seed)).replace(" ", "").encode()[1:-1]]
    for name in ("a.key", "b.key"):
        if (folder / name).exists():
            forms.append((folder / name).read_text().splitlines()[1].encode())
    return forms + [PASSPHRASE.encode(), TOKEN_PIN.encode()]


def assert_no_secret(output, forms):
    data = output.encode() if isinstance(output, str) else output
    for form in forms:
        assert form not in data, f"a secret ({form[:8]!r}...) appears in an output"


def test_no_secret_appears_in_any_output_or_written_file_of_a_whole_run(tmp_path, s3, bucket, token):
    clear_proxies()
    folder = tmp_path / "survey"
    for i in range(5):
        (folder / f"part/{i}.bin").parent.mkdir(parents=True, exist_ok=True)
        (folder / f"part/{i}.bin").write_bytes(os.urandom(3000 + i))
    keypair = tmp_path / "id.json"
    keypair.write_text(json.dumps(solana_keypair_numbers()))
    keypair.chmod(0o600)
    # The second key is encrypted: its passphrase is a secret of the run too.
    phrase = passphrase_file(tmp_path)
    said = [ok("keygen", "--out", tmp_path / "a.key"),
            ok("keygen", "--out", tmp_path / "b.key", "--passphrase-file", phrase)]
    b_public = tmp_path / "b.key.pub"
    # The third key is on a token, moved there from a PEM file; its PIN is a secret too.
    d_pem = tmp_path / "d.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(d_pem)], check=True)
    d_pem.chmod(0o600)
    on_token = token.import_key(d_pem, "release")
    steps = [
        ["release", folder, "--dataset", "survey", "--version", "1", "--key", tmp_path / "a.key", "--out",
         tmp_path / "r1", "--sha256"],
        ["handover", tmp_path / "r1", "--key", tmp_path / "a.key", "--to", b_public, "--effective-from", "2",
         "--out", tmp_path / "h.json"],
        ["release", folder, "--dataset", "survey", "--version", "2", "--key", tmp_path / "b.key", "--previous",
         tmp_path / "r1", "--handover", tmp_path / "h.json", "--out", tmp_path / "r2", "--passphrase-file", phrase],
        ["key", "show", tmp_path / "b.key"],
        ["key", "show", tmp_path / "b.key", "--passphrase-file", phrase],
        ["deliver", tmp_path / "r2", folder / "part/3.bin", "--out", tmp_path / "p.json"],
        ["deliver", tmp_path / "r2", "--all", "--out-dir", tmp_path / "proofs"],
        ["verify", tmp_path / "p.json", "--artifact", folder / "part/3.bin", "--trust", tmp_path / "a.key.pub"],
        ["verify-release", folder, "--release", tmp_path / "r2", "--trust", tmp_path / "a.key.pub", "--json"],
        ["verify-release", folder, "--statement", tmp_path / "r2" / "release.intoto.jsonl", "--trust",
         tmp_path / "a.key.pub"],
        ["publish", tmp_path / "r2", f"s3://{bucket}/survey", "--files", folder],
        ["verify-release", f"s3://{bucket}/survey", "--release", f"s3://{bucket}/survey/r2", "--trust",
         tmp_path / "a.key.pub"],
        ["handover", tmp_path / "r2", "--key", tmp_path / "b.key", "--passphrase-file", phrase, "--to", on_token,
         "--effective-from", "3", "--out", tmp_path / "h3.json"],
        ["release", folder, "--dataset", "survey", "--version", "3", "--key", on_token, "--previous", tmp_path / "r2",
         "--handover", tmp_path / "h3.json", "--out", tmp_path / "r3"],
        ["key", "show", on_token, "--public-out", tmp_path / "d.pub"],
        ["verify-release", folder, "--release", tmp_path / "r3", "--trust", tmp_path / "a.key.pub"],
    ]
    for step in steps:
        said.append(ok(*step))
    standin = StandIn()
    try:
        standin.fund(str(Keypair.from_seed(bytes(range(32))).pubkey()))
        anchored = run("anchor", tmp_path / "r2", "--rpc", standin.url, "--keypair", keypair, "--out",
                       tmp_path / "anchor.json")
        checked = run("check-anchor", tmp_path / "r2", tmp_path / "anchor.json", "--rpc", standin.url)
        assert anchored.returncode == checked.returncode == 0, anchored.stderr + checked.stderr
        said += [anchored.stdout, anchored.stderr, checked.stdout, checked.stderr]
    finally:
        standin.close()
    # Refusals that name key files do not show what is in them either.
    for wrong in (["verify", tmp_path / "p.json", "--artifact", folder / "part/3.bin", "--trust", tmp_path / "a.key"],
                  ["release", folder, "--dataset", "survey", "--version", "3", "--key", tmp_path / "b.key.pub"]):
        done = run(*wrong)
        assert done.returncode == EXIT_CANNOT_RUN
        said += [done.stdout, done.stderr]

    forms = secrets_of(tmp_path)
    for output in said:
        assert_no_secret(output, forms)
    key_files = {tmp_path / "a.key", tmp_path / "b.key", d_pem, keypair, phrase}
    written = [p for p in tmp_path.rglob("*") if p.is_file() and p not in key_files and token.folder not in p.parents]
    # The scan is not vacuous: every kind of document the run writes is in it.
    assert {"bundle.json", "files.json", "file-state.json", "handovers.json", "release.intoto.jsonl", "summary.txt",
            "h.json", "p.json", "3.bin.proof.json", "anchor.json", "r2.receipts.jsonl", "a.key.pub", "d.pub"} <= \
        {p.name for p in written}
    for path in written:
        assert_no_secret(path.read_bytes(), forms)
    client = s3.client()
    stored = client.list_objects_v2(Bucket=bucket)["Contents"]
    assert "survey/r2/bundle.json" in {item["Key"] for item in stored}
    for item in stored:
        assert_no_secret(client.get_object(Bucket=bucket, Key=item["Key"])["Body"].read(), forms)


def test_a_key_pasted_on_the_command_line_is_never_repeated(tmp_path):
    seed = os.urandom(32).hex()
    for args in (["release", tmp_path, "--dataset", "d", "--version", "1", "--key", seed],
                 ["verify", tmp_path / "none.json", "--root", "00" * 32, "--trust", seed + "00"]):
        done = subprocess.run([*kestrum_command(), *map(str, args)], capture_output=True, text=True)
        assert done.returncode == EXIT_CANNOT_RUN and seed not in done.stdout + done.stderr, done.stderr


# --- encrypted keys -------------------------------------------------------------------------


def passphrase_file(tmp_path, text=PASSPHRASE + "\n", name="passphrase", mode=0o600):
    path = tmp_path / name
    path.write_text(text)
    path.chmod(mode)
    return path


def test_an_encrypted_key_is_standard_and_signs_with_its_passphrase(tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "f.bin").write_bytes(b"data")
    phrase = passphrase_file(tmp_path)
    key = tmp_path / "enc.key"
    said = ok("keygen", "--out", key, "--passphrase-file", phrase)
    key_id = said.split()[2]
    assert "PKCS#8 PEM, encrypted" in said and PASSPHRASE not in said
    assert key.read_text().startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")
    # What OpenSSL and cryptography read, with the passphrase and only with it.
    derived = subprocess.run(["openssl", "pkey", "-in", str(key), "-passin", f"file:{phrase}", "-pubout"],
                             capture_output=True, text=True, check=True).stdout
    assert derived == (tmp_path / "enc.key.pub").read_text()
    assert seed_of(key) and ed25519.Ed25519PrivateKey.from_private_bytes(seed_of(key)).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex() == key_id
    with pytest.raises(TypeError):
        serialization.load_pem_private_key(key.read_bytes(), None)
    # Signing asks for it: a file, or the environment; never an argument.
    summary = ok("release", folder, "--dataset", "d", "--version", "1", "--key", key, "--passphrase-file", phrase,
                 "--out", tmp_path / "r1")
    assert f"signed by        {key_id}" in summary
    env = dict(os.environ, KESTRUM_KEY_PASSPHRASE=PASSPHRASE)
    done = run("release", folder, "--dataset", "d", "--version", "2", "--key", key, "--previous", tmp_path / "r1",
               "--out", tmp_path / "r2", env=env)
    assert done.returncode == 0, done.stderr
    # keygen takes it from the environment too.
    made = run("keygen", "--out", tmp_path / "env.key", env=env)
    assert made.returncode == 0 and "PKCS#8 PEM, encrypted" in made.stdout, made.stderr
    assert (tmp_path / "env.key").read_text().startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----")
    assert verified(ok("verify-release", folder, "--release", tmp_path / "r2", "--trust", tmp_path / "enc.key.pub"))


@pytest.mark.parametrize("extra, env, reason", [
    ([], {}, "enc.key is encrypted: give its passphrase (--passphrase-file FILE, or KESTRUM_KEY_PASSPHRASE)"),
    (["--passphrase-file", "{wrong}"], {}, "enc.key: wrong passphrase (or a damaged key file)"),
    ([], {"KESTRUM_KEY_PASSPHRASE": "not it"}, "enc.key: wrong passphrase (or a damaged key file)"),
    (["--passphrase-file", "{loose}"], {}, "loose can be read by other users; chmod 600 it"),
    (["--passphrase-file", "{empty}"], {}, "passphrase file {empty} is empty"),
    (["--passphrase-file", "{tmp}/nowhere"], {}, "cannot read passphrase file {tmp}/nowhere"),
])
def test_a_passphrase_that_does_not_open_the_key_says_why_in_one_line(tmp_path, extra, env, reason):
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "f.bin").write_bytes(b"data")
    keygen_said = ok("keygen", "--out", tmp_path / "enc.key", "--passphrase-file", passphrase_file(tmp_path))
    assert keygen_said
    names = {"wrong": passphrase_file(tmp_path, "not it\n", "wrong"),
             "loose": passphrase_file(tmp_path, PASSPHRASE, "loose", 0o644),
             "empty": passphrase_file(tmp_path, "\n", "empty"), "tmp": tmp_path}
    args = [a.format(**names) for a in extra]
    done = run("release", folder, "--dataset", "d", "--version", "1", "--key", tmp_path / "enc.key", *args,
               "--out", tmp_path / "r", env=dict(os.environ, **env))
    assert done.returncode == EXIT_CANNOT_RUN and done.stdout == "" and done.stderr.count("\n") == 1, done.stderr
    assert reason.format(**names) in done.stderr and PASSPHRASE not in done.stderr
    assert not (tmp_path / "r").exists()


def test_keys_encrypted_by_openssl_and_cryptography_are_read(tmp_path):
    phrase = passphrase_file(tmp_path)
    made = {
        "pbkdf2": openssl_key(tmp_path, "pbkdf2.pem", "-algorithm", "ed25519", "-aes-256-cbc", "-pass",
                              f"file:{phrase}"),
        "cryptography": written(tmp_path, "c.pem", ed25519.Ed25519PrivateKey.generate().private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.BestAvailableEncryption(PASSPHRASE.encode())).decode()),
    }
    scrypt = tmp_path / "scrypt.pem"
    subprocess.run(["openssl", "pkcs8", "-topk8", "-scrypt", "-in", str(openssl_key(tmp_path, "plain.pem", "-algorithm",
                   "ed25519")), "-passout", f"file:{phrase}", "-out", str(scrypt)], check=True, capture_output=True)
    scrypt.chmod(0o600)
    made["scrypt"] = scrypt
    for name, key in made.items():
        assert "ENCRYPTED PRIVATE KEY" in key.read_text(), name
        hex_seed = _core.signing_key_from_file(str(key), PASSPHRASE)
        assert hex_seed == seed_of(key).hex(), name


def test_key_show_says_what_a_file_holds_and_never_its_secret(tmp_path):
    phrase = passphrase_file(tmp_path)
    plain_id = keygen(tmp_path / "plain.key")
    enc_said = ok("keygen", "--out", tmp_path / "enc.key", "--passphrase-file", phrase)
    enc_id = enc_said.split()[2]
    secret, public = legacy_pair(tmp_path)
    legacy_id = public.read_text().strip()
    cases = [
        (["plain.key"], "secret key", "PKCS#8 PEM", plain_id),
        (["plain.key.pub"], "public key", "SubjectPublicKeyInfo PEM", plain_id),
        (["enc.key", "--passphrase-file", str(phrase)], "secret key", "PKCS#8 PEM, encrypted", enc_id),
        (["enc.key"], "secret key", "PKCS#8 PEM, encrypted (key id from", enc_id),
        (["c.key"], "secret key", "hex seed", legacy_id),
        (["c.key.pub"], "public key", "hex key id", legacy_id),
    ]
    forms = [seed_of(tmp_path / "plain.key").hex().encode(), seed_of(tmp_path / "enc.key").hex().encode(),
             secret.read_text().strip().encode(), PASSPHRASE.encode()]
    for args, kind, form, key_id in cases:
        said = ok("key", "show", tmp_path / args[0], *args[1:])
        assert f"kind     {kind}\n" in said and f"format   {form}" in said and f"key id   {key_id}\n" in said, said
        assert_no_secret(said, forms)
    # Without its passphrase or its public key, an encrypted key's id cannot be told.
    (tmp_path / "enc.key.pub").unlink()
    done = run("key", "show", tmp_path / "enc.key")
    assert done.returncode == EXIT_CANNOT_RUN and "is encrypted: give its passphrase to read its key id" in done.stderr


def test_the_library_reads_and_writes_encrypted_keys(tmp_path, monkeypatch):
    import kestrum

    key = kestrum.Key.generate(tmp_path / "k.key", passphrase=PASSPHRASE)
    assert kestrum.Key.load(tmp_path / "k.key", passphrase=PASSPHRASE) == key
    with pytest.raises(kestrum.KeyFileError, match="is encrypted: give its passphrase"):
        kestrum.Key.load(tmp_path / "k.key")
    monkeypatch.setenv("KESTRUM_KEY_PASSPHRASE", PASSPHRASE)
    assert kestrum.Key.load(tmp_path / "k.key") == key
    info = kestrum.key_info(tmp_path / "k.key")
    assert (info.kind, info.format, info.key_id) == ("secret", "PKCS#8 PEM, encrypted", key.key_id)
    with pytest.raises(kestrum.KeyFileError, match="must not be empty"):
        kestrum.Key.generate(tmp_path / "e.key", passphrase="")
    assert not (tmp_path / "e.key").exists()


def test_securesystemslib_verifies_the_statement_with_the_pem_public_key_as_it_is(tmp_path):
    from securesystemslib.dsse import Envelope
    from securesystemslib.signer import SSlibKey

    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "f.bin").write_bytes(b"data")
    key_id = keygen(tmp_path / "k.key")
    ok("release", folder, "--dataset", "d", "--version", "1", "--key", tmp_path / "k.key", "--out", tmp_path / "r")
    line = json.loads((tmp_path / "r" / "release.intoto.jsonl").read_text().splitlines()[0])
    public = serialization.load_pem_public_key((tmp_path / "k.key.pub").read_bytes())
    key = SSlibKey.from_crypto(public, keyid=key_id)
    assert list(Envelope.from_dict(line).verify([key], 1)) == [key_id]
