"""A stand-in for a Solana cluster's JSON-RPC endpoint, for the proof-log tests.

Runs as its own process (the core holds the interpreter lock while it waits for an
answer, so a server thread in the test process could never reply). It prints its port,
then serves until killed. Transactions are decoded and checked with solders, a Solana
library nobody here wrote.

Control requests (sent by the tests, not by the adaptor):
  {"method": "_configure", "params": {...}}   balance, confirm, slot, overrides
  {"method": "_requests"}                     the raw bodies received so far
  {"method": "_store", "params": {signature: transaction}} put a getTransaction answer
"""

import base64
import json
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

from solders.hash import Hash
from solders.transaction import Transaction

MEMO = "MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr"
BLOCKHASH = str(Hash(bytes(range(32))))

state = {"balance": 0, "confirm": True, "slot": 4242, "overrides": {}, "requests": [], "transactions": {}}


def parsed_transaction(tx: Transaction, signature: str):
    message = tx.message
    keys = [str(k) for k in message.account_keys]
    instructions = []
    for ix in message.instructions:
        program = keys[ix.program_id_index]
        entry = {"programId": program, "stackHeight": None}
        if program == MEMO:
            entry.update(program="spl-memo", parsed=bytes(ix.data).decode())
        instructions.append(entry)
    account_keys = [{"pubkey": k, "signer": i < message.header.num_required_signatures, "writable": i == 0,
                     "source": "transaction"} for i, k in enumerate(keys)]
    return {"slot": state["slot"], "blockTime": 1765620000, "meta": {"err": None},
            "transaction": {"signatures": [signature],
                            "message": {"accountKeys": account_keys, "instructions": instructions,
                                        "recentBlockhash": str(message.recent_blockhash)}}}


def answer(request):
    method = request.get("method")
    params = request.get("params")
    if method == "_configure":
        state.update(params)
        return {"ok": True}
    if method == "_requests":
        return {"requests": state["requests"]}
    if method == "_store":
        state["transactions"].update(params)
        return {"ok": True}
    if method in state["overrides"]:
        return state["overrides"][method]
    ok = lambda result: {"jsonrpc": "2.0", "id": request.get("id"), "result": result}  # noqa: E731
    if method == "getBalance":
        return ok({"context": {"slot": 1}, "value": state["balance"]})
    if method == "requestAirdrop":
        state["balance"] = params[1]
        return ok("airdrop-signature")
    if method == "confirmTransaction":
        return ok({"context": {"slot": 1}, "value": state["confirm"]})
    if method == "getLatestBlockhash":
        return ok({"context": {"slot": 1}, "value": {"blockhash": BLOCKHASH, "lastValidBlockHeight": 99}})
    if method == "sendTransaction":
        tx = Transaction.from_bytes(base64.b64decode(params[0]))
        assert tx.verify_with_results() == [True], "bad signature"
        signature = str(tx.signatures[0])
        state["transactions"][signature] = parsed_transaction(tx, signature)
        return ok(signature)
    if method == "getTransaction":
        return ok(state["transactions"].get(params[0]))
    if method == "getSlot":
        return ok(state["slot"])
    return {"jsonrpc": "2.0", "id": request.get("id"), "error": {"code": -32601, "message": "Method not found"}}


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"])).decode()
        request = json.loads(body)
        if not request.get("method", "").startswith("_"):
            state["requests"].append({"body": body, "content_type": self.headers.get("Content-Type")})
        reply = answer(request)
        status = 200
        if isinstance(reply, dict) and "_status" in reply:
            status = reply["_status"]
        data = reply["_raw"].encode() if isinstance(reply, dict) and "_raw" in reply else json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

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
