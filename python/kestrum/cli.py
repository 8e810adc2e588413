"""The `kestrum` command: hash, describe, sign and release files, deliver one file of a
release with its proof, and verify what was delivered, from a terminal.

Exit codes: 0 when everything checked passed, 1 when a check failed, 2 when the
command could not run (bad arguments, unreadable files, malformed documents).
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import json
import os
import secrets
import stat
import sys
import tempfile
import threading
from pathlib import Path

from kestrum import _core, release

EXIT_OK = 0
EXIT_CHECK_FAILED = 1
EXIT_CANNOT_RUN = 2

CHUNK_SIZE = release.CHUNK_SIZE
KEY_ENVIRONMENT = "KESTRUM_SIGNING_KEY"
BUNDLE_FILE = "bundle.json"
LISTING_FILE = release.LISTING_NAME
SUMMARY_FILE = "summary.txt"
PACKAGE_TYPE = "kestrum_release_file_v1"
STATES = ["package_state", "signature_state", "trust_state", "binding_state", "reproducibility_state",
          "lineage_state", "content_state", "checkpoint_state", "storage_state"]


class CannotRun(Exception):
    """The command cannot do its work; the message says what and why."""


# --- small helpers --------------------------------------------------------------------


def now_rfc3339() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def read_text(path: str, what: str) -> str:
    try:
        return Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise CannotRun(f"cannot read {what} {path}: {getattr(error, 'strerror', None) or error}") from None


def read_json(path: str, what: str):
    try:
        return json.loads(read_text(path, what))
    except json.JSONDecodeError as error:
        raise CannotRun(f"{what} {path} is not JSON: {error}") from None


def write_new(path: Path, text: str, mode: int = 0o644) -> None:
    """Writes a file that must not exist yet (nothing is ever overwritten)."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
    except FileExistsError:
        raise CannotRun(f"{path} already exists; refusing to overwrite it") from None
    except OSError as error:
        raise CannotRun(f"cannot create {path}: {error.strerror}") from None
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write(text)


def signing_key(key_path: str | None) -> str:
    """The signing key from a key file, or from KESTRUM_SIGNING_KEY; never from the
    command line, where every user of the machine could read it."""
    if key_path:
        try:
            info = os.stat(key_path)
        except OSError as error:
            raise CannotRun(f"cannot read key file {key_path}: {error.strerror}") from None
        if info.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
            # As ssh does: a key others can read may already be someone else's.
            raise CannotRun(f"key file {key_path} can be read by other users; chmod 600 it")
        text = read_text(key_path, "key file").strip()
    else:
        text = os.environ.get(KEY_ENVIRONMENT, "").strip()
        if not text:
            raise CannotRun(f"no signing key: pass --key KEYFILE or set {KEY_ENVIRONMENT}")
    try:
        _core.key_id_from_signing_key_hex(text)
    except ValueError as error:
        raise CannotRun(f"the signing key is not valid: {error}") from None
    return text


@contextlib.contextmanager
def progress_bar(total_bytes: int, total_files: int, counts=None):
    """While the block runs, a bar on stderr (bytes and files done, rate, time left) once
    the work has taken a second, when stderr is a terminal; nothing otherwise. `counts`
    gives (bytes, files) done; by default the core counts what the file functions of
    this thread hash. A helper thread draws."""
    if not sys.stderr.isatty():
        yield
        return
    from tqdm import tqdm

    tracker = _core.Progress()
    if counts is None:
        counts = lambda: (tracker.bytes_done(), tracker.files_done())  # noqa: E731
    finished = threading.Event()
    bar = tqdm(total=total_bytes, unit="B", unit_scale=True, unit_divisor=1024, delay=1.0, mininterval=0.1,
               leave=False, dynamic_ncols=True, file=sys.stderr)

    def draw():
        shown = 0
        while not finished.wait(0.1):
            done, files = counts()
            bar.set_postfix_str(f"{files}/{total_files} files", refresh=False)
            bar.update(done - shown)
            shown = done

    drawer = threading.Thread(target=draw, name="kestrum progress", daemon=True)
    with tracker:
        drawer.start()
        try:
            yield
        finally:
            finished.set()
            drawer.join()
            bar.close()


def file_sizes(paths) -> int:
    total = 0
    for path in paths:
        with contextlib.suppress(OSError):
            total += os.stat(path).st_size
    return total


def default_threads(requested: int | None) -> int:
    """Every core, as b3sum does, unless asked otherwise."""
    return requested if requested is not None else (os.cpu_count() or 1)


def parameters_hash(text: str) -> str:
    return _core.blake3_hash(text.encode()).hex()


# --- commands -------------------------------------------------------------------------


def command_hash(args) -> int:
    failed = False
    files = [name for name in args.files if name != "-"]
    with progress_bar(file_sizes(files), len(files)):
        for name in args.files:
            try:
                if name == "-":
                    root = _core.blake3_hash(sys.stdin.buffer.read())
                else:
                    root = _core.blake3_hash_file_root(name, CHUNK_SIZE, default_threads(args.threads))
            except (OSError, ValueError) as error:
                # As b3sum: name the file, go on with the others, fail at the end.
                print(f"kestrum hash: {error}", file=sys.stderr)
                failed = True
                continue
            if args.json:
                print(json.dumps({"path": name, "content_root_hash": root.hex()}), flush=True)
            else:
                print(f"{root.hex()}  {name}", flush=True)
    return EXIT_CANNOT_RUN if failed else EXIT_OK


def command_describe(args) -> int:
    with progress_bar(file_sizes([args.file]), 1):
        text = _core.content_descriptor_json(args.file, args.chunk_size, args.threads, args.artifact_id,
                                             args.media_type, None)
    print(json.dumps(json.loads(text), indent=2, ensure_ascii=False))
    return EXIT_OK


def command_keygen(args) -> int:
    seed = secrets.token_bytes(32).hex()
    write_new(Path(args.out), seed + "\n", 0o600)
    os.chmod(args.out, 0o600)  # whatever the umask made of it
    print(f"key id {_core.key_id_from_signing_key_hex(seed)} written to {args.out} (mode 600)")
    return EXIT_OK


def command_release(args) -> int:
    key = signing_key(args.key)
    out = Path(args.out or f"{args.dataset}-{args.version}.release")
    if out.exists():
        raise CannotRun(f"{out} already exists; refusing to overwrite a release")
    prior = read_json(str(Path(args.previous) / BUNDLE_FILE), "previous bundle") if args.previous else None
    issued_at = args.issued_at or now_rfc3339()
    files = release.release_files(args.folder)
    total = sum(f.size for f in files)
    if args.scheduler:
        try:
            from distributed import Client
        except ImportError:
            raise CannotRun("a release on a cluster needs Dask: pip install 'kestrum[cluster]'") from None
        counts = [0, 0]
        with Client(args.scheduler, timeout=30) as client, progress_bar(total, len(files), lambda: tuple(counts)):
            entries = release.hash_entries(files, client=client, num_threads=args.threads,
                                           on_done=lambda b, n: counts.__setitem__(slice(None), [b, n]))
    else:
        with progress_bar(total, len(files)):
            entries = release.hash_entries(files, num_threads=default_threads(args.threads))
    made = release.build_release(entries, args.dataset, args.version, key, issued_at=issued_at, prior_bundle=prior,
                                 signer_id=args.signer, origin_label=f"kestrum release of {Path(args.folder).name}")
    bundle = json.loads(made.bundle)
    try:
        out.mkdir(parents=True)
    except FileExistsError:
        raise CannotRun(f"{out} already exists; refusing to overwrite a release") from None
    write_new(out / LISTING_FILE, made.listing)
    write_new(out / BUNDLE_FILE, made.bundle)
    root = bundle["checkpoint_manifest"]["checkpoint_log_root_hash"]
    states = ", ".join(f"{s[:-6]} {v}" for s, v in bundle["verification_report"].items() if s.endswith("_state"))
    summary = (f"dataset          {args.dataset} {args.version}\n"
               f"files            {len(entries)} ({sum(e['byte_length'] for e in entries)} bytes)\n"
               f"source root      {bundle['transform_envelope']['source_root_hash']}\n"
               f"checkpoint       {bundle['checkpoint_manifest_ref']}\n"
               f"log root         {root}\n"
               f"signed by        {_core.key_id_from_signing_key_hex(key)}\n"
               f"continues        {prior['checkpoint_manifest_ref'] if prior else '(first release)'}\n"
               f"report           {states}\n")
    write_new(out / SUMMARY_FILE, summary)
    print(summary + f"written to       {out}/")
    return EXIT_OK


def find_entry(entries: list[dict], file: Path, name: str | None, root: str, size: int) -> dict:
    if name is not None:
        for entry in entries:
            if entry["source_uri"] == name:
                return entry
        raise CannotRun(f"the release holds no file named {name}")
    matches = [e for e in entries if e["content_hash"] == root and e["byte_length"] == size]
    if not matches:
        raise CannotRun(f"{file} is not a file of this release (no file has its content root {root})")
    parts = file.resolve().as_posix()
    named = [e for e in matches if parts.endswith("/" + e["source_uri"])]
    if len(matches) > 1 and len(named) != 1:
        raise CannotRun(f"{len(matches)} files of the release have the content of {file}; name one with --name")
    return named[0] if len(matches) > 1 else matches[0]


def command_deliver(args) -> int:
    release = Path(args.release)
    bundle_text = read_text(str(release / BUNDLE_FILE), "bundle")
    listing_text = read_text(str(release / LISTING_FILE), "file listing")
    try:
        entries = json.loads(listing_text)["source_files"]
    except (json.JSONDecodeError, KeyError, TypeError):
        raise CannotRun(f"{release / LISTING_FILE} is not a kestrum file listing") from None
    file = Path(args.file)
    with progress_bar(file_sizes([file]), 1):
        root = _core.blake3_hash_file_root(str(file), CHUNK_SIZE, default_threads(args.threads)).hex()
    entry = find_entry(entries, file, args.name, root, file.stat().st_size)
    range_package = _core.full_root_proof_package_json(str(release / LISTING_FILE), CHUNK_SIZE,
                                                        artifact_id=LISTING_FILE, media_type="application/json")
    delivery = _core.build_dataset_delivery_proof_package_json(bundle_text, range_package)
    package = {"package_type": PACKAGE_TYPE, "source_uri": entry["source_uri"], "file_listing": listing_text,
               "delivery_proof_package": json.loads(delivery)}
    what = f"{entry['byte_length']} bytes"
    if args.range:
        # Part of the file: a Bao proof of the range against the file's content root,
        # which the listing holds; the customer needs only the range's bytes.
        start, end = args.range
        with progress_bar(2 * file_sizes([file]), 2):
            descriptor = _core.content_descriptor_json(str(file), CHUNK_SIZE, default_threads(args.threads),
                                                       Path(entry["source_uri"]).name, None, None)
            proof = _core.bao_range_proof_package_json(descriptor, str(file), start, end, None,
                                                       default_threads(args.threads))
        package["range_proof"] = json.loads(proof)
        what = f"bytes {start} to {end} of {entry['byte_length']}, proof {len(package['range_proof']['content_proof_bytes'])} bytes"
    write_new(Path(args.out), json.dumps(package, ensure_ascii=False) + "\n")
    print(f"{entry['source_uri']}: {what}, content root {entry['content_hash']}\n"
          f"package written to {args.out}")
    return EXIT_OK


def byte_range(text: str) -> tuple[int, int]:
    """START:END, a half-open byte range."""
    try:
        start, end = (int(part) for part in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not START:END") from None
    if not 0 <= start < end:
        raise argparse.ArgumentTypeError(f"{text!r} is not a non-empty range (START < END)")
    return start, end


def verify_release_file(package: dict, artifact: str | None, trusted_root: str | None, threads: int | None):
    """The delivery report of the listing, and the states of the file against it."""
    listing_text = package.get("file_listing")
    if not isinstance(listing_text, str) or not isinstance(package.get("source_uri"), str):
        raise CannotRun("the package is not a complete kestrum release file package")
    with tempfile.NamedTemporaryFile("wb", suffix=".json") as listing_file:
        listing_file.write(listing_text.encode())
        listing_file.flush()
        report = json.loads(_core.verify_delivery_proof_package_report_json(
            json.dumps(package["delivery_proof_package"]), listing_file.name, trusted_root))
    rows = {"listing_state": report["content_state"]}
    reasons = list(report["reasons"])
    try:
        entries = json.loads(listing_text)["source_files"]
        entry = next(e for e in entries if e["source_uri"] == package["source_uri"])
    except (json.JSONDecodeError, KeyError, TypeError, StopIteration):
        rows["file_state"] = "Failed"
        reasons.append(f"the file listing holds no entry for {package['source_uri']}")
        return report, rows, reasons
    if artifact is None:
        rows["file_state"] = "Failed"
        reasons.append("the delivered file is required: pass --artifact FILE")
    elif isinstance(package.get("range_proof"), dict):
        rows["file_state"] = verify_range(package["range_proof"], entry, artifact, reasons)
    else:
        with progress_bar(file_sizes([artifact]), 1):
            root = _core.blake3_hash_file_root(artifact, CHUNK_SIZE, default_threads(threads)).hex()
        size = os.stat(artifact).st_size
        rows["file_state"] = "Passed" if (root, size) == (entry["content_hash"], entry["byte_length"]) else "Failed"
        if rows["file_state"] == "Failed":
            reasons.append(f"{artifact} does not match {entry['source_uri']} of the release: content root {root} "
                           f"and {size} bytes, released {entry['content_hash']} and {entry['byte_length']} bytes")
    return report, rows, reasons


def verify_range(range_proof: dict, entry: dict, artifact: str, reasons: list) -> str:
    """Checks the bytes in `artifact` against a range proof of the listed file."""
    descriptor = range_proof.get("content_descriptor") or {}
    if (descriptor.get("content_root_hash"), descriptor.get("byte_length")) != (entry["content_hash"],
                                                                                entry["byte_length"]):
        reasons.append(f"the range proof is not for {entry['source_uri']} of the release")
        return "Failed"
    try:
        with open(artifact, "rb") as f:
            data = f.read()
    except OSError as error:
        raise CannotRun(f"cannot read {artifact}: {error.strerror}") from None
    try:
        _core.verify_bao_range_proof_package_json(json.dumps(range_proof), data)
    except ValueError as error:
        reasons.append(str(error))
        return "Failed"
    return "Passed"


def command_verify(args) -> int:
    package = read_json(args.package, "package")
    if isinstance(package, dict) and package.get("package_type") == PACKAGE_TYPE:
        report, extra, reasons = verify_release_file(package, args.artifact, args.root, args.threads)
        subject = package["source_uri"]
    else:
        report = json.loads(_core.verify_delivery_proof_package_report_json(
            json.dumps(package), args.artifact, args.root))
        extra, reasons = {}, list(report["reasons"])
        subject = package.get("artifact_id", "?") if isinstance(package, dict) else "?"
    states = {name: report[name] for name in STATES}
    if extra:
        # The delivered content is the release's file listing; the file is checked against it.
        states = {("listing_state" if k == "content_state" else k): v for k, v in states.items()}
        states["file_state"] = extra["file_state"]
    failed = any(v == "Failed" for v in states.values())
    # Without a trusted root the checkpoint is only self-consistent: not a pass.
    unanchored = states["checkpoint_state"] != "Passed"
    if args.json:
        print(json.dumps({"subject": subject, "states": states, "reasons": reasons}, ensure_ascii=False))
    else:
        print(f"{subject}")
        for name, value in states.items():
            print(f"  {name[:-6]:<16} {value}")
        for reason in reasons:
            print(f"  - {reason}")
        print("VERIFIED" if not failed and not unanchored else "NOT VERIFIED")
    return EXIT_CHECK_FAILED if failed or unanchored else EXIT_OK


def publish_envelope_text(path: str) -> str:
    """The publish envelope of a release folder, a bundle, or an envelope file, as JSON."""
    source = Path(path)
    document = read_json(str(source / BUNDLE_FILE if source.is_dir() else source), "publish envelope")
    if isinstance(document, dict) and isinstance(document.get("publish_envelope"), dict):
        document = document["publish_envelope"]
    if not isinstance(document, dict) or "checkpoint_log_root_hash" not in document:
        raise CannotRun(f"{path} holds no publish envelope (a release folder, a bundle or an envelope file)")
    return json.dumps(document, separators=(",", ":"), ensure_ascii=False)


@contextlib.contextmanager
def waiting(what: str):
    """Shows on stderr, when it is a terminal, how long the cluster has been waited for."""
    if not sys.stderr.isatty():
        yield
        return
    from tqdm import tqdm

    finished = threading.Event()
    bar = tqdm(total=None, bar_format="{desc}: {elapsed}", desc=what, leave=False, file=sys.stderr)

    def tick():
        while not finished.wait(0.5):
            bar.refresh()

    ticker = threading.Thread(target=tick, name="kestrum wait", daemon=True)
    ticker.start()
    try:
        yield
    finally:
        finished.set()
        ticker.join()
        bar.close()


def rpc_adaptor(args):
    return _core.PublicRpcSolanaProofLogAdaptor(args.rpc, args.cluster, getattr(args, "keypair", None), args.timeout)


def command_anchor(args) -> int:
    envelope = publish_envelope_text(args.envelope)
    adaptor = rpc_adaptor(args)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    committed_at = args.committed_at or now.strftime("%Y-%m-%dT%H:%M:%SZ")
    try:
        with waiting(f"anchoring on {adaptor.cluster()} (waiting for finalization)"):
            if args.finish:
                result = adaptor.finish_publish_proof(envelope, committed_at, args.finish)
            else:
                result = adaptor.commit_publish_proof(envelope, committed_at, int(now.timestamp()))
    except (RuntimeError, ValueError, KeyboardInterrupt) as error:
        signature = getattr(error, "signature", None)
        if signature:
            # The transaction was sent and paid for: finishing it must not send another.
            raise CannotRun(f"{error if not isinstance(error, KeyboardInterrupt) else 'interrupted'}; the "
                            f"transaction {signature} was sent: finish with kestrum anchor {args.envelope} "
                            f"--rpc {args.rpc} --finish {signature} --committed-at {committed_at}") from None
        raise
    text = json.dumps(json.loads(result), indent=1, ensure_ascii=False) + "\n"
    if args.out:
        write_new(Path(args.out), text)
    else:
        sys.stdout.write(text)
    receipt = json.loads(result)["proof_log_receipt"]
    print(f"kestrum anchor: anchored in transaction {receipt['entry_id']}",
          file=sys.stderr)
    return EXIT_OK


def command_check_anchor(args) -> int:
    envelope = publish_envelope_text(args.envelope)
    document = read_json(args.commitment, "commitment")
    if isinstance(document, dict) and isinstance(document.get("proof_log_commitment"), dict):
        document = document["proof_log_commitment"]
    adaptor = rpc_adaptor(args)
    try:
        with waiting(f"checking on {adaptor.cluster()}"):
            adaptor.verify_publish_proof(envelope, json.dumps(document))
    except (RuntimeError, ValueError) as error:
        text = str(error)
        if isinstance(error, RuntimeError) and ("failed rpc request" in text or "stopped by the caller" in text):
            raise  # the cluster could not be asked: nothing was checked
        print(f"NOT ANCHORED: {text}")
        return EXIT_CHECK_FAILED
    print(f"ANCHORED: the publish envelope is in transaction {document.get('proof_log_entry_id', '?')}")
    return EXIT_OK


# --- the parser -----------------------------------------------------------------------


EXAMPLES = {
    "hash": "kestrum hash survey.parquet tiles/*.tif",
    "describe": "kestrum describe survey.parquet --media-type application/vnd.apache.parquet",
    "keygen": "kestrum keygen --out publisher.key",
    "release": "kestrum release ./survey --dataset survey --version 2 --key publisher.key --previous survey-1.release",
    "deliver": "kestrum deliver survey-2.release survey/part-0001.parquet --out part-0001.proof.json "
               "[--range 1048576:2097152]",
    "verify": "kestrum verify part-0001.proof.json --artifact part-0001.parquet --root <log root>",
    "anchor": "kestrum anchor survey-2.release --rpc https://api.devnet.solana.com --keypair id.json "
              "--out survey-2.anchor.json",
    "check-anchor": "kestrum check-anchor survey-2.release survey-2.anchor.json --rpc https://api.devnet.solana.com",
}


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="kestrum", description="Content provenance for data and media releases.",
        epilog="Exit codes: 0 everything checked passed; 1 a check failed; 2 the command could not run.",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        return sub.add_parser(name, help=help_text, description=help_text, epilog=f"example:\n  {EXAMPLES[name]}",
                              formatter_class=argparse.RawDescriptionHelpFormatter)

    def threads(p: argparse.ArgumentParser) -> None:
        p.add_argument("--threads", type=int, default=None, metavar="N",
                       help="hashing threads (default: one per core for large files)")

    p = command("hash", "print the content root (BLAKE3) of each file, like b3sum")
    p.add_argument("files", nargs="+", metavar="FILE", help="files to hash; - reads standard input")
    p.add_argument("--json", action="store_true", help="one JSON record per file")
    threads(p)
    p.set_defaults(run=command_hash)

    p = command("describe", "print the content descriptor of a file")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--artifact-id", default=None)
    p.add_argument("--media-type", default=None)
    p.add_argument("--chunk-size", type=int, default=CHUNK_SIZE)
    threads(p)
    p.set_defaults(run=command_describe)

    p = command("keygen", "create a signing key in a new file readable by its owner only")
    p.add_argument("--out", required=True, metavar="KEYFILE")
    p.set_defaults(run=command_keygen)

    p = command("release", "hash every file of a folder and sign the release bundle")
    p.add_argument("folder", metavar="DIR")
    p.add_argument("--dataset", required=True, metavar="ID")
    p.add_argument("--version", required=True, metavar="V")
    p.add_argument("--key", metavar="KEYFILE", help=f"signing key file (or set {KEY_ENVIRONMENT})")
    p.add_argument("--previous", metavar="RELEASE", help="the release this one continues")
    p.add_argument("--signer", help="signer id (default: the key id)")
    p.add_argument("--out", metavar="RELEASE", help="folder to write (default: ID-V.release)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="hash on a Dask cluster (tcp://host:8786); its workers must see DIR at the same path, "
                        "or DIR is a URL they can read (s3://..., https://...)")
    p.add_argument("--issued-at", metavar="TIME", help="the release time, RFC 3339 (default: now); the same "
                   "files, key and time give the same bundle bytes")
    threads(p)
    p.set_defaults(run=command_release)

    p = command("deliver", "cut the proof package of one file of a release")
    p.add_argument("release", metavar="RELEASE")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--out", required=True, metavar="PACKAGE")
    p.add_argument("--name", help="the file's path in the release, when several files have its content")
    p.add_argument("--range", type=byte_range, metavar="START:END",
                   help="deliver only bytes START to END (a few KiB of proof; the customer needs only those bytes)")
    threads(p)
    p.set_defaults(run=command_deliver)

    p = command("verify", "check a delivered file against its package")
    p.add_argument("package", metavar="PACKAGE")
    p.add_argument("--artifact", metavar="FILE", help="the delivered file (or the delivered range's bytes)")
    p.add_argument("--root", metavar="HEX", help="a checkpoint log root you trust (from the publisher, an anchor)")
    p.add_argument("--json", action="store_true", help="print the report as JSON")
    threads(p)
    p.set_defaults(run=command_verify)

    def cluster(p: argparse.ArgumentParser) -> None:
        p.add_argument("--rpc", required=True, metavar="URL", help="the cluster's JSON-RPC endpoint")
        p.add_argument("--cluster", choices=["solana-devnet", "solana-mainnet"], default=None,
                       help="default: devnet, or mainnet for its public endpoint")
        p.add_argument("--timeout", type=float, default=90.0, metavar="SECONDS",
                       help="longest wait for the cluster (default 90)")

    p = command("anchor", "anchor a release's publish envelope in a memo transaction on Solana")
    p.add_argument("envelope", metavar="ENVELOPE", help="a release folder, a bundle or a publish envelope file")
    cluster(p)
    p.add_argument("--keypair", metavar="FILE", help="Solana keypair file paying the fee (devnet: airdrop without)")
    p.add_argument("--out", metavar="FILE", help="write the commitment here (default: standard output)")
    p.add_argument("--finish", metavar="SIGNATURE", help="complete a commit whose transaction was already sent")
    p.add_argument("--committed-at", help=argparse.SUPPRESS)
    p.set_defaults(run=command_anchor)

    p = command("check-anchor", "check that a publish envelope is anchored on Solana")
    p.add_argument("envelope", metavar="ENVELOPE", help="a release folder, a bundle or a publish envelope file")
    p.add_argument("commitment", metavar="COMMITMENT", help="what kestrum anchor wrote")
    cluster(p)
    p.set_defaults(run=command_check_anchor)
    return top


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return args.run(args)
    except (CannotRun, release.ReleaseError) as error:
        print(f"kestrum {args.command}: {error}", file=sys.stderr)
    except (ValueError, TypeError, RuntimeError, OSError) as error:
        print(f"kestrum {args.command}: {error}", file=sys.stderr)
    except KeyboardInterrupt:
        print(f"kestrum {args.command}: interrupted", file=sys.stderr)
        return 130
    return EXIT_CANNOT_RUN


if __name__ == "__main__":
    sys.exit(main())
