"""A stand-in for a Solana cluster's JSON-RPC endpoint, for the proof-log tests.

Runs as its own process (the core holds the interpreter lock while it waits for an
answer, so a server thread in the test process could never reply), prints its port,
then serves until killed. Transactions run in solders' LiteSVM, a Solana runtime nobody
here wrote: signatures and blockhashes are checked, the fee payer is charged, the SPL
Memo program runs, and getTransaction answers from what really executed.

Behaviours, switched with `_configure`:
  mode            "specified": the methods the proof log was first written against, with
                  confirmTransaction answered by `confirm`; any other method is "Method
                  not found". "today": as current clusters, confirmTransaction is "Method
                  not found" and statuses come from getSignatureStatuses.
  confirm         what confirmTransaction answers in the "specified" mode
  lag             seconds from execution until the slot is finalized: until then the
                  status is "confirmed" and getTransaction at "finalized" answers null
  slot_seconds    length of a slot; block heights advance with it
  busy            [{"method", "status" (429 or 503), "retry_after" (seconds or null),
                  "times"}]: the next matching requests get that HTTP status
  drop            sendTransaction calls to accept without running ("all" for every one);
                  `_release` runs the held transactions later
  fail_execution  run memo transactions with too small a compute budget: they land with
                  an on-chain error and their fee is charged
  shape           "jsonParsed" (default) or "json": the form getTransaction answers in
  overrides       method -> reply sent as it is ({"_status": n} and {"_raw": text} too)
  huge_reply      bytes of a reply streamed for every request
  hang_up         [{"method", "times"}]: the next matching requests are carried out, but
                  the connection is closed without an answer

Control requests (not recorded): _configure, _requests (bodies received so far), _store
{signature: getTransaction result}, _fund {pubkey: lamports}, _ledger (the memos that
ran, in order), _release.
"""

import base64
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

from solders.compute_budget import ComputeBudget
from solders.pubkey import Pubkey
from solders.transaction import Transaction
from solders.transaction_status import TransactionErrorInstructionError

MEMO = "MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr"
SPECIFIED_METHODS = {"getSlot", "getBalance", "requestAirdrop", "confirmTransaction", "getLatestBlockhash",
                     "sendTransaction", "getTransaction"}
BLOCKHASH_LIFETIME = 150  # blocks a blockhash stays valid for
FIRST_SLOT = 4242

from solders.litesvm import LiteSVM

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58encode(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


class Cluster:
    def __init__(self):
        self.svm = LiteSVM()
        self.started = time.monotonic()
        self.settings = {"mode": "specified", "confirm": True, "lag": 0.0, "slot_seconds": 0.4, "busy": [],
                         "drop": 0, "fail_execution": False, "shape": "jsonParsed", "overrides": {},
                         "huge_reply": 0, "hang_up": []}
        self.requests = []
        self.stored = {}      # signature -> getTransaction result put by a test
        self.executed = {}    # signature -> (time, slot, transaction, error json or None)
        self.held = []        # accepted, not run
        self.ledger = []      # memo texts that ran, in order
        self.blockhashes = {}  # issued blockhash -> last valid block height

    # --- time ---------------------------------------------------------------------
    def slot(self, lag=0.0):
        elapsed = max(time.monotonic() - lag - self.started, 0.0)
        return FIRST_SLOT + int(elapsed / self.settings["slot_seconds"])

    def block_height(self, lag=0.0):
        return self.slot(lag) - FIRST_SLOT + 1000

    def finalized(self, executed_at):
        return time.monotonic() - executed_at >= self.settings["lag"]

    # --- transactions ----------------------------------------------------------------
    def run(self, tx):
        """Runs a transaction; the error as RPC JSON when it landed with one, and
        (False, reason) when it did not land at all."""
        signature = str(tx.signatures[0])
        if self.settings["fail_execution"]:
            budget = ComputeBudget(False)
            budget.compute_unit_limit = 100
            self.svm.with_compute_budget(budget)
        try:
            outcome = self.svm.send_transaction(tx)
        finally:
            if self.settings["fail_execution"]:
                self.svm.with_compute_budget(ComputeBudget(False))
        error = None
        if hasattr(outcome, "err"):
            err = outcome.err()
            if not isinstance(err, TransactionErrorInstructionError):
                return False, str(err).split(".")[-1]
            error = {"InstructionError": json.loads(err.to_json())}
        self.executed[signature] = (time.monotonic(), self.slot(), tx, error)
        if error is None:
            for ix in tx.message.instructions:
                if str(tx.message.account_keys[ix.program_id_index]) == MEMO:
                    self.ledger.append(bytes(ix.data).decode())
        return True, None

    def blockhash_valid(self, tx):
        last_valid = self.blockhashes.get(str(tx.message.recent_blockhash))
        return last_valid is not None and self.block_height() <= last_valid

    def status(self, signature):
        if signature not in self.executed:
            return None
        at, slot, _, error = self.executed[signature]
        finalized = self.finalized(at)
        return {"slot": slot, "confirmations": None if finalized else 1, "err": error,
                "status": {"Ok": None} if error is None else {"Err": error},
                "confirmationStatus": "finalized" if finalized else "confirmed"}

    def transaction_result(self, signature):
        if signature in self.stored:
            return self.stored[signature]
        if signature not in self.executed:
            return None
        at, slot, tx, error = self.executed[signature]
        if tx is None or not self.finalized(at):
            return None
        message = tx.message
        keys = [str(k) for k in message.account_keys]
        signers = message.header.num_required_signatures
        if self.settings["shape"] == "json":
            account_keys = keys
            instructions = [{"programIdIndex": ix.program_id_index, "accounts": list(ix.accounts),
                             "data": b58encode(bytes(ix.data)), "stackHeight": None}
                            for ix in message.instructions]
        else:
            account_keys = [{"pubkey": k, "signer": i < signers, "writable": i == 0, "source": "transaction"}
                            for i, k in enumerate(keys)]
            instructions = []
            for ix in message.instructions:
                program = keys[ix.program_id_index]
                entry = {"programId": program, "stackHeight": None}
                if program == MEMO:
                    entry.update(program="spl-memo", parsed=bytes(ix.data).decode())
                else:
                    entry.update(accounts=[keys[a] for a in ix.accounts],
                                 data=b58encode(bytes(ix.data)))
                instructions.append(entry)
        return {"slot": slot, "blockTime": 1765620000, "version": "legacy",
                "meta": {"err": error, "fee": 5000, "status": {"Ok": None} if error is None else {"Err": error}},
                "transaction": {"signatures": [str(s) for s in tx.signatures],
                                "message": {"accountKeys": account_keys, "header": {
                                    "numRequiredSignatures": signers,
                                    "numReadonlySignedAccounts": message.header.num_readonly_signed_accounts,
                                    "numReadonlyUnsignedAccounts": message.header.num_readonly_unsigned_accounts},
                                    "instructions": instructions,
                                    "recentBlockhash": str(message.recent_blockhash)}}}

    # --- requests ----------------------------------------------------------------------
    def answer(self, request):
        method, params = request.get("method"), request.get("params")
        ok = lambda result: {"jsonrpc": "2.0", "id": request.get("id"), "result": result}  # noqa: E731

        def error(code, message, data=None):
            body = {"code": code, "message": message}
            if data is not None:
                body["data"] = data
            return {"jsonrpc": "2.0", "id": request.get("id"), "error": body}

        if method in self.settings["overrides"]:
            return self.settings["overrides"][method]
        today = self.settings["mode"] == "today"
        if not today and method not in SPECIFIED_METHODS:
            return error(-32601, "Method not found")
        lag = self.settings["lag"]
        context = {"apiVersion": "2.3.6", "slot": self.slot(lag)}
        if method == "getBalance":
            return ok({"context": context, "value": self.svm.get_balance(Pubkey.from_string(params[0])) or 0})
        if method == "requestAirdrop":
            outcome = self.svm.airdrop(Pubkey.from_string(params[0]), params[1])
            signature = str(outcome.signature)
            self.executed[signature] = (time.monotonic(), self.slot(), None, None)
            return ok(signature)
        if method == "confirmTransaction":
            if today:
                return error(-32601, "Method not found")
            return ok({"context": context, "value": self.settings["confirm"]})
        if method == "getLatestBlockhash":
            blockhash = str(self.svm.latest_blockhash())
            last_valid = self.block_height(lag) + BLOCKHASH_LIFETIME
            self.blockhashes[blockhash] = max(self.blockhashes.get(blockhash, 0), last_valid)
            return ok({"context": context, "value": {"blockhash": blockhash, "lastValidBlockHeight": last_valid}})
        if method == "sendTransaction":
            return self.send(params, ok, error)
        if method == "getSignatureStatuses":
            return ok({"context": context, "value": [self.status(s) for s in params[0]]})
        if method == "getBlockHeight":
            return ok(self.block_height(lag))
        if method == "getTransaction":
            return ok(self.transaction_result(params[0]))
        if method == "getSlot":
            return ok(self.slot(lag))
        return error(-32601, "Method not found")

    def send(self, params, ok, error):
        raw = base64.b64decode(params[0])
        if len(raw) > 1232:
            return error(-32602, f"base64 encoded solana_sdk::transaction::versioned::VersionedTransaction too large: "
                                 f"{len(raw)} bytes (max: encoded/raw 1644/1232)")
        tx = Transaction.from_bytes(raw)
        if tx.verify_with_results() != [True]:
            return error(-32003, "Transaction signature verification failure")
        signature = str(tx.signatures[0])
        preflight = not params[1].get("skipPreflight", False)
        if not self.blockhash_valid(tx):
            if preflight:
                return error(-32002, "Transaction simulation failed: Blockhash not found",
                             {"err": "BlockhashNotFound", "logs": []})
            return ok(signature)  # the leader drops it
        if signature in self.executed:
            if preflight:
                return error(-32002, "Transaction simulation failed: This transaction has already been processed",
                             {"err": "AlreadyProcessed", "logs": []})
            return ok(signature)
        drop = self.settings["drop"]
        if drop == "all" or drop > 0:
            if drop != "all":
                self.settings["drop"] = drop - 1
            if signature not in [str(t.signatures[0]) for t in self.held]:
                self.held.append(tx)
            return ok(signature)
        if preflight:
            simulated = self.svm.simulate_transaction(tx)
            if hasattr(simulated, "err") and not self.settings["fail_execution"]:
                reason = str(simulated.err()).split(".")[-1]
                return error(-32002, f"Transaction simulation failed: {reason}", {"err": reason, "logs": []})
        landed, reason = self.run(tx)
        if not landed and preflight:
            return error(-32002, f"Transaction simulation failed: {reason}", {"err": reason, "logs": []})
        return ok(signature)

    def control(self, method, params):
        if method == "_configure":
            self.settings.update(params)
            return {"ok": True}
        if method == "_requests":
            return {"requests": self.requests}
        if method == "_store":
            self.stored.update(params)
            return {"ok": True}
        if method == "_fund":
            for key, lamports in params.items():
                self.svm.airdrop(Pubkey.from_string(key), lamports)
            return {"ok": True}
        if method == "_ledger":
            return {"memos": self.ledger}
        if method == "_release":
            held, self.held = self.held, []
            for tx in held:
                if str(tx.signatures[0]) not in self.executed:
                    self.run(tx)
            return {"released": len(held)}
        return {"error": f"unknown control {method}"}

    def take_rule(self, name, method):
        for rule in self.settings[name]:
            if rule.get("method") in (None, method) and rule.get("times", 1) > 0:
                rule["times"] = rule.get("times", 1) - 1
                return rule
        return None


cluster = Cluster()


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"])).decode()
        request = json.loads(body)
        method = request.get("method", "")
        if method.startswith("_"):
            return self.reply(200, json.dumps(cluster.control(method, request.get("params"))).encode())
        cluster.requests.append({"body": body, "content_type": self.headers.get("Content-Type"),
                                 "at": time.monotonic()})
        if cluster.settings["huge_reply"]:
            return self.stream(cluster.settings["huge_reply"])
        busy = cluster.take_rule("busy", method)
        if busy:
            headers = {} if busy.get("retry_after") is None else {"Retry-After": str(busy["retry_after"])}
            return self.reply(busy.get("status", 429), b'{"error":"slow down"}', headers)
        reply = cluster.answer(request)
        if cluster.take_rule("hang_up", method):
            self.close_connection = True
            return
        status = reply.get("_status", 200) if isinstance(reply, dict) else 200
        data = reply["_raw"].encode() if isinstance(reply, dict) and "_raw" in reply else json.dumps(reply).encode()
        self.reply(status, data)

    def reply(self, status, data, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def stream(self, size):
        """A JSON string of `size` bytes, written without holding it in memory."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        piece = b"a" * (1 << 20)
        try:
            self.wfile.write(b'{"jsonrpc":"2.0","id":1,"result":"')
            for _ in range(size >> 20):
                self.wfile.write(piece)
            self.wfile.write(b'"}')
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    server = HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
