"""Every example in the project's documents runs as written (against stand-ins on
127.0.0.1 where it needs a bucket or a cluster), and every code block says what it is."""

from __future__ import annotations

import contextlib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import docs_examples
from docs_examples import DOCUMENTS, LANGUAGES, STAND_INS, blocks, make_dataset, substituted
from standin import StandIn, clear_proxies, solana_keypair_numbers

# What ran, for the summary at the end of the run.
RAN: list[docs_examples.Block] = []
NOT_RUN: list[docs_examples.Block] = []


def test_every_block_says_what_it_is():
    for document in DOCUMENTS:
        for block in blocks(document):
            assert block.language in LANGUAGES, f"{block.where}: a code block must name sh, python or text"
            assert set(block.options) <= {"stand-in", "no-run"}, f"{block.where}: unknown options {block.options}"
            if "no-run" in block.options:
                assert block.options["no-run"].strip(), f"{block.where}: say why the block does not run"
            if "stand-in" in block.options:
                assert block.options["stand-in"] in STAND_INS, f"{block.where}: no such stand-in"


@contextlib.contextmanager
def stand_ins(needed: set[str], request):
    """The stand-ins the document's examples need: a fresh bucket per track on the S3
    server, a Solana cluster, a Dask cluster, a PKCS#11 token per track."""
    found: dict[str, object] = {}
    with contextlib.ExitStack() as stack:
        if "s3" in needed:
            from bucket import forget_clients

            server = request.getfixturevalue("s3")
            forget_clients()
            found["buckets"] = {"sh": server.new_bucket(), "python": server.new_bucket()}
        if "solana" in needed:
            clear_proxies()
            standin = StandIn()
            stack.callback(standin.close)
            from solders.keypair import Keypair

            standin.fund(str(Keypair.from_seed(bytes(range(32))).pubkey()))
            found["solana"] = standin.url
        if "dask" in needed:
            import distributed

            clear_proxies()
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=1, threads_per_worker=2, processes=True, host="127.0.0.1", dashboard_address=None))
            found["scheduler"] = cluster.scheduler_address
        if "token" in needed:
            from tokens import Token

            folder = request.getfixturevalue("tmp_path")
            found["tokens"] = {language: Token(folder / f"hsm-{language}") for language in ("sh", "python")}
        yield found


def prepare(folder: Path, solana: bool, token=None) -> None:
    folder.mkdir()
    make_dataset(folder)
    if token is not None:
        pin = folder / "token.pin"
        pin.write_bytes(token.pin_file.read_bytes())
        pin.chmod(0o600)
    if solana:
        keypair = folder / "id.json"
        keypair.write_text(json.dumps(solana_keypair_numbers()))
        keypair.chmod(0o600)


def environment() -> dict[str, str]:
    """The examples find the `kestrum` command of the interpreter running the tests."""
    env = dict(os.environ)
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    for name in ("KESTRUM_SIGNING_KEY", "KESTRUM_PKCS11_MODULE", "KESTRUM_PKCS11_PIN"):
        env.pop(name, None)
    return env


@pytest.mark.parametrize("document", DOCUMENTS)
def test_the_examples_run(document, tmp_path, request):
    found = blocks(document)
    runnable = [b for b in found if b.runs]
    NOT_RUN.extend(b for b in found if b.language in docs_examples.RUNNABLE and not b.runs)
    if not runnable:
        return
    needed = {b.options["stand-in"] for b in runnable if "stand-in" in b.options}
    with stand_ins(needed, request) as standing:
        buckets = standing.get("buckets", {})
        for language in ("sh", "python"):
            track = [b for b in runnable if b.language == language]
            if not track:
                continue
            folder = tmp_path / language
            token = standing.get("tokens", {}).get(language)
            prepare(folder, "solana" in needed, token)
            env = environment()
            if token is not None:
                env["SOFTHSM2_CONF"] = str(token.conf)
            texts = [(b.where, substituted(b.text, buckets.get(language), standing.get("solana"),
                                           standing.get("scheduler"))) for b in track]
            if language == "sh":
                for (where, text), block in zip(texts, track):
                    done = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=folder, env=env,
                                          capture_output=True, text=True, timeout=600)
                    assert done.returncode == 0, f"the example at {where} failed:\n{text}\n{done.stderr}"
                    RAN.append(block)
            else:
                done = subprocess.run([sys.executable, str(Path(__file__).with_name("docs_runner.py"))],
                                      input=json.dumps(texts), cwd=folder, env=env, capture_output=True,
                                      text=True, timeout=600)
                assert done.returncode == 0, done.stderr
                RAN.extend(track)
