"""A straightforward Python client that anchors a memo on a Solana cluster and reads it
back, for comparison: what a user without kestrum would write with solders and urllib
(send, poll the signature status every half second until finalized, read the slot; for
verification, getTransaction until it is visible). Only used by the benchmark."""

import base64
import json
import time
import urllib.request

from solders.hash import Hash
from solders.instruction import Instruction
from solders.message import Message
from solders.pubkey import Pubkey
from solders.transaction import Transaction

MEMO = Pubkey.from_string("MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr")


class Client:
    def __init__(self, url):
        self.url = url
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        self.requests = 0

    def call(self, method, params):
        self.requests += 1
        body = json.dumps({"id": 1, "jsonrpc": "2.0", "method": method, "params": params}).encode()
        request = urllib.request.Request(self.url, body, {"Content-Type": "application/json"})
        with self.opener.open(request, timeout=30) as response:
            answer = json.loads(response.read())
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer["result"]

    def commit(self, keypair, memo: str):
        blockhash = Hash.from_string(self.call("getLatestBlockhash", [{"commitment": "finalized"}])["value"]["blockhash"])
        message = Message.new_with_blockhash([Instruction(MEMO, memo.encode(), [])], keypair.pubkey(), blockhash)
        tx = Transaction([keypair], message, blockhash)
        signature = self.call("sendTransaction", [base64.b64encode(bytes(tx)).decode(),
                                                  {"encoding": "base64", "preflightCommitment": "finalized"}])
        while True:
            status = self.call("getSignatureStatuses", [[signature], {"searchTransactionHistory": True}])["value"][0]
            if status and status.get("err"):
                raise RuntimeError(status["err"])
            if status and status.get("confirmationStatus") == "finalized":
                break
            time.sleep(0.5)
        return signature, self.call("getSlot", [{"commitment": "finalized"}])

    def verify(self, signature, memo: str):
        while True:
            result = self.call("getTransaction", [signature, {"commitment": "finalized", "encoding": "jsonParsed",
                                                              "maxSupportedTransactionVersion": 0}])
            if result:
                break
            time.sleep(0.5)
        instructions = result["transaction"]["message"]["instructions"]
        assert any(ix.get("parsed") == memo for ix in instructions)
