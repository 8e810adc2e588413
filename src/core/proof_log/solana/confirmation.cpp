#include "proof_log/solana/confirmation.hpp"

#include <chrono>
#include <cstdio>

namespace kestrum::proof_log {

namespace {

using Clock = net::Patience::Clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstPoll{500};
constexpr milliseconds kLongestPoll{1000};
// How often unconfirmed bytes are sent again and the block height looked at.
constexpr milliseconds kResendEvery{2000};

KestrumError runtime(std::string message) {
  return KestrumError::runtime(kRpcContext, std::move(message));
}

std::string seconds_text(Clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  char text[32];
  if (s == static_cast<double>(static_cast<long long>(s))) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(s));
  } else {
    std::snprintf(text, sizeof text, "%.3g s", s);
  }
  return text;
}

int commitment_rank(std::string_view level) {
  if (level == "processed") return 0;
  if (level == "confirmed") return 1;
  if (level == "finalized") return 2;
  return -1;
}

// Whether a status object shows the transaction at the adaptor's commitment. Nodes
// older than confirmationStatus report `confirmations: null` for a rooted transaction.
bool reached_commitment(const json::Value& status) {
  if (const std::string* level = as_text(status.find("confirmationStatus")))
    return commitment_rank(*level) >= commitment_rank(kCommitment);
  const json::Value* confirmations = status.find("confirmations");
  return confirmations && confirmations->kind == json::Value::Kind::Null;
}

// The one-request confirmation of clusters that still have confirmTransaction: true
// when it answered, false when it does not know the method.
Result<bool> ask_confirm_transaction(SolanaRpc& rpc, const std::string& signature, const net::Patience& patience,
                                     std::atomic<bool>& missing) {
  auto response = rpc.call("confirmTransaction", {json::Value::text(signature), commitment_config()}, patience);
  if (!response) return fail(std::move(response.error()));
  if (const json::Value* error = rpc_error(*response)) {
    if (!is_method_not_found(*error)) return fail(rpc_error_failure(*error));
    missing = true;
    return false;
  }
  const json::Value* value = json_path(*response, {"result", "value"});
  if (!value || value->kind != json::Value::Kind::Bool || !value->boolean)
    return fail(runtime("transaction was not confirmed"));
  return true;
}

// Whether the cluster has finalized a block past the one the blockhash is valid for. A
// cluster that cannot say is taken as not yet: the status polls go on either way.
bool blockhash_expired(SolanaRpc& rpc, uint64_t last_valid_block_height, const net::Patience& patience) {
  auto response = rpc.call("getBlockHeight", {commitment_config()}, patience);
  uint64_t height;
  return response && as_u64(json_path(*response, {"result"}), height) && height > last_valid_block_height;
}

}  // namespace

json::Value commitment_config() {
  return json::Value::object({{"commitment", json::Value::text(std::string(kCommitment))}});
}

Result<json::Value> signature_status(SolanaRpc& rpc, const std::string& signature, const net::Patience& patience,
                                     bool* method_missing) {
  json::Value config = json::Value::object({{"searchTransactionHistory", json::Value::flag(true)}});
  auto response =
      rpc.call("getSignatureStatuses", {json::Value::array({json::Value::text(signature)}), config}, patience);
  if (!response) return fail(std::move(response.error()));
  if (const json::Value* error = rpc_error(*response)) {
    if (method_missing) *method_missing = is_method_not_found(*error);
    return fail(rpc_error_failure(*error));
  }
  const json::Value* statuses = json_path(*response, {"result", "value"});
  if (!statuses || statuses->kind != json::Value::Kind::Array || statuses->items.size() != 1)
    return fail(runtime("getSignatureStatuses response missing result.value"));
  const json::Value& status = statuses->items[0];
  if (status.kind != json::Value::Kind::Null && !status.is_object())
    return fail(runtime("getSignatureStatuses response missing result.value"));
  return status;
}

Result<void> confirm_transaction(SolanaRpc& rpc, const SentTransaction& tx, const net::Patience& patience,
                                 std::atomic<bool>& confirm_transaction_missing) {
  if (!confirm_transaction_missing) {
    auto answered = ask_confirm_transaction(rpc, tx.signature, patience, confirm_transaction_missing);
    if (!answered) return fail(std::move(answered.error()));
    if (*answered) return {};
  }
  auto interval = kFirstPoll;
  auto last_resend = Clock::now();
  bool resend_due = false;
  for (;;) {
    auto status = signature_status(rpc, tx.signature, patience);
    if (!status) return fail(std::move(status.error()));
    if (status->is_object()) {
      const json::Value* err = status->find("err");
      if (err && err->kind != json::Value::Kind::Null)
        return fail(runtime("transaction failed on chain: " + json::to_json(*err)));
      if (reached_commitment(*status)) return {};
    } else if (resend_due) {
      // Unknown to the cluster: it may have been dropped before it reached a leader.
      resend_due = false;
      last_resend = Clock::now();
      if (tx.last_valid_block_height && blockhash_expired(rpc, *tx.last_valid_block_height, patience)) {
        // Asked once more, now that no block can take it any longer.
        auto again = signature_status(rpc, tx.signature, patience);
        if (!again) return fail(std::move(again.error()));
        if (again->kind == json::Value::Kind::Null)
          return fail(runtime("transaction was not confirmed: it expired before it landed (signature " +
                              tx.signature + "); nothing was written, so committing again is safe"));
        continue;
      }
      if (!tx.wire_base64.empty()) {
        json::Value config = json::Value::object(
            {{"encoding", json::Value::text("base64")}, {"skipPreflight", json::Value::flag(true)}});
        // Whatever the answer, the status tells what happened.
        auto resent = rpc.call("sendTransaction", {json::Value::text(tx.wire_base64), config}, patience,
                               SolanaRpc::WhenBusy::Fail);
        if (!resent && patience.stop_requested()) return fail(stopped_by_caller());
      }
    }
    if (patience.expired())
      return fail(runtime("transaction was not confirmed within " + seconds_text(patience.budget()) +
                          " (signature " + tx.signature + ")"));
    if (!patience.sleep(interval)) return fail(stopped_by_caller());
    interval = std::min(interval * 3 / 2, kLongestPoll);
    resend_due = resend_due || Clock::now() - last_resend >= kResendEvery;
  }
}

}  // namespace kestrum::proof_log
