"""Test-side handle on the cluster stand-in (tests/cluster_standin.py), and helpers the
proof-log tests share."""

import json
import os
import socket
import subprocess
import sys
import urllib.request
from pathlib import Path

from solders.keypair import Keypair

from kestrum import _core
from samples import SIGNED_AT, SIGNING_KEY, publish_input

MEMO = "MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr"
MAINNET = "api.mainnet-beta.solana.com"
DEVNET = "api.devnet.solana.com"
Adaptor = _core.PublicRpcSolanaProofLogAdaptor

PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY")


def clear_proxies():
    """The stand-in listens on loopback; no configured proxy may stand in between."""
    for name in PROXY_VARIABLES:
        os.environ.pop(name, None)


class StandIn:
    def __init__(self, **settings):
        self.process = subprocess.Popen([sys.executable, str(Path(__file__).with_name("cluster_standin.py"))],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}/"
        if settings:
            self.configure(**settings)

    def control(self, method, params=None):
        request = urllib.request.Request(self.url, json.dumps({"method": method, "params": params}).encode(),
                                         {"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as response:
            return json.loads(response.read())

    def configure(self, **settings):
        self.control("_configure", settings)

    def fund(self, pubkey, lamports=10**9):
        self.control("_fund", {pubkey: lamports})

    def requests(self):
        return self.control("_requests")["requests"]

    def bodies(self):
        return [json.loads(r["body"]) for r in self.requests()]

    def methods(self):
        return [b["method"] for b in self.bodies()]

    def ledger(self):
        return self.control("_ledger")["memos"]

    def rpc(self, method, params):
        """A plain JSON-RPC call, as a third party would make it."""
        request = urllib.request.Request(
            self.url, json.dumps({"id": 1, "jsonrpc": "2.0", "method": method, "params": params}).encode(),
            {"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as response:
            return json.loads(response.read())

    def close(self):
        self.process.kill()
        self.process.wait(timeout=10)


class CountingListener:
    """A loopback TCP listener that only counts the connections made to it."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(64)
        self.port = self.socket.getsockname()[1]

    def connections(self):
        self.socket.settimeout(0.3)
        count = 0
        while True:
            try:
                conn, _ = self.socket.accept()
            except (socket.timeout, BlockingIOError):
                return count
            conn.close()
            count += 1

    def close(self):
        self.socket.close()


def envelope(**changes):
    return _core.build_publish_envelope_json(json.dumps(publish_input(**changes)), "s", SIGNING_KEY, SIGNED_AT)


def solana_keypair_numbers(seed=bytes(range(32))):
    return list(bytes(Keypair.from_seed(seed)))
