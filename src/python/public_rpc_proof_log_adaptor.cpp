// The host class PublicRpcSolanaProofLogAdaptor: the proof log on a public Solana cluster.
#include "functions.hpp"

#include <chrono>
#include <memory>

#include "proof_log/public_rpc_proof_log.hpp"
#include "json/value.hpp"

namespace kestrum::py {

namespace {

using PublicRpc = proof_log::PublicRpcSolanaProofLogAdaptor;

// Each table below lists one call's parameters, and an entry's position is its index in Args:
// rpc_url is a[0] and timeout is a[3]. Reordering a table therefore means changing the a[n] reads
// and the signature text in public_methods or public_slots with it. Entries marked true may be
// left out by the caller.
constexpr const char* kPublicRpc = "PublicRpcSolanaProofLogAdaptor";
constexpr Param kPublicNewParams[] = {{"rpc_url"}, {"cluster", true}, {"keypair_path", true}, {"timeout", true}};
constexpr Param kPublicCommitParams[] = {{"publish_envelope_json"}, {"committed_at"}, {"committed_unix_seconds"}};
constexpr Param kPublicFinishParams[] = {{"publish_envelope_json"}, {"committed_at"}, {"signature"}};
constexpr Param kPublicVerifyParams[] = {{"publish_envelope_json"}, {"commitment_json"}};

// The reference is mutable, unlike the const ones the other two host classes use. CPython's method
// descriptors refuse a self of another type before the function runs, so self is an instance made
// by public_new.
PublicRpc& rpc_of(PyObject* self) {
  return held<PublicRpc>(self);
}

// Reads the arguments, converts the timeout, then builds the adaptor by one of two factories.
// Returning nullptr tells CPython that an exception is set, so a failed match or arg_ call must
// have set one already, while a failed result still has to go through py_err.
PyObject* public_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view rpc_url;
    std::optional<std::string_view> cluster, keypair_path;
    // Starts from the library's default as a count of seconds in floating point, so a constant of
    // 90 s or of 90000 ms would both give 90.0. The class doc in public_slots quotes 90.0 as text
    // and has to follow any change of the constant.
    double timeout_seconds = std::chrono::duration<double>(proof_log::kDefaultTimeout).count();
    // The checks run left to right and stop at the first failure. The timeout is converted only if
    // it was passed; otherwise a[3] is null and the default above stays.
    if (!match({"__new__", kPublicNewParams, kPublicRpc}, args, kwargs, a) || !arg_str(a[0], "rpc_url", rpc_url) ||
        !arg_opt_str(a[1], "cluster", cluster) || !arg_opt_str(a[2], "keypair_path", keypair_path) ||
        (a[3] && !arg_f64(a[3], "timeout", timeout_seconds)))
      return nullptr;
    // Done before either factory runs, so a timeout that is refused raises its error without the
    // keypair path being used.
    auto timeout = PublicRpc::timeout_from_seconds(timeout_seconds);
    if (!timeout) return py_err(timeout.error());
    std::string cluster_name(cluster.value_or("solana-devnet"));
    // The presence of keypair_path alone picks the factory; an empty string counts as present and
    // goes to from_keypair_path. Both branches must give the same result type, as one error check
    // below serves them both.
    auto adaptor = keypair_path
                       ? PublicRpc::from_keypair_path(std::string(rpc_url), cluster_name, std::string(*keypair_path),
                                                      *timeout)
                       : PublicRpc::create(std::string(rpc_url), cluster_name, *timeout);
    if (!adaptor) return py_err(adaptor.error());
    // Ownership moves into the new Python object here; dealloc_holder<PublicRpc> in public_slots
    // is the matching end of its life.
    return new_holder(type, std::move(*adaptor));
  });
}

// The argument array is handed on although the method takes none, so that no_argument_method can
// check the call before the lambda reads the adaptor. The lambda may capture by reference because
// it is used within this call.
PyObject* public_cluster(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_argument_method(kPublicRpc, "cluster", args, nargs, kwnames,
                            [&] { return to_py_str(rpc_of(self).cluster()); });
}

PyObject* public_rpc_url(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_argument_method(kPublicRpc, "rpc_url", args, nargs, kwnames,
                            [&] { return to_py_str(rpc_of(self).rpc_url()); });
}

PyObject* public_program_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_argument_method(kPublicRpc, "program_id", args, nargs, kwnames,
                            [&] { return to_py_str(rpc_of(self).program_id()); });
}

PyObject* public_signer_pubkey(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_argument_method(kPublicRpc, "signer_pubkey", args, nargs, kwnames,
                            [&] { return to_py_str(rpc_of(self).signer_pubkey()); });
}

// Gives None once the call's arguments are checked, without touching self. The in-process adaptor
// has a method of the same name that returns hex text, so code that works with either class has to
// allow for None.
PyObject* public_chain_root_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_argument_method(kPublicRpc, "chain_root_hex", args, nargs, kwnames, []() -> PyObject* { Py_RETURN_NONE; });
}

// Turns the envelope text into a PublishEnvelope, passes it with committed_at to
// log_publish_proof, and returns the outcome as JSON text. Nothing is sent to the adaptor until
// both the arguments and the envelope have been read.
PyObject* public_commit_publish_proof(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view envelope_json, committed_at;
    int64_t unix_seconds;  // accepted; the cluster records its own time
    // The unix time is still converted, so a value that arg_i64 refuses fails the call even though
    // nothing reads it afterwards.
    if (!match({"commit_publish_proof", kPublicCommitParams, kPublicRpc}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "publish_envelope_json", envelope_json) || !arg_str(a[1], "committed_at", committed_at) ||
        !arg_i64(a[2], "committed_unix_seconds", unix_seconds))
      return nullptr;
    envelope::PublishEnvelope envelope;
    // The first text names the step for error reports. from_json signals failure by returning
    // false, so nullptr is returned directly, with no py_err as for the results below.
    if (!from_json("parse publish envelope for public RPC proof log", envelope_json, envelope)) return nullptr;
    auto result = rpc_of(self).log_publish_proof(envelope, committed_at, stop_check());
    if (!result) return py_err(result.error());
    return to_json(*result);
  });
}

// Follows the path of commit_publish_proof, but the caller supplies a signature in place of the
// unix time. The signature is copied as plain text and not decoded here, so judging its form is
// left to the adaptor.
PyObject* public_finish_publish_proof(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view envelope_json, committed_at, signature;
    if (!match({"finish_publish_proof", kPublicFinishParams, kPublicRpc}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "publish_envelope_json", envelope_json) || !arg_str(a[1], "committed_at", committed_at) ||
        !arg_str(a[2], "signature", signature))
      return nullptr;
    envelope::PublishEnvelope envelope;
    if (!from_json("parse publish envelope for public RPC proof log", envelope_json, envelope)) return nullptr;
    auto result = rpc_of(self).finish_publish_proof(envelope, committed_at, std::string(signature), stop_check());
    if (!result) return py_err(result.error());
    return to_json(*result);
  });
}

// Success is None and failure is an exception; there is no True or False. Python code must not
// test the return value for truth, since None is falsy even when the proof holds.
PyObject* public_verify_publish_proof(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view envelope_json, commitment_json;
    if (!match({"verify_publish_proof", kPublicVerifyParams, kPublicRpc}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "publish_envelope_json", envelope_json) || !arg_str(a[1], "commitment_json", commitment_json))
      return nullptr;
    // The envelope is parsed before the commitment, so if both texts are bad the caller sees the
    // envelope's error.
    envelope::PublishEnvelope envelope;
    if (!from_json("parse publish envelope for public RPC proof-log verification", envelope_json, envelope))
      return nullptr;
    // A whole publish result is accepted as well as its commitment alone.
    auto commitment = proof_log::read_commitment_or_publish_result(
        "parse proof-log commitment for public RPC proof-log verification", commitment_json);
    if (!commitment) return py_err(commitment.error());
    // Reached only with both inputs parsed. A failed verification raises through py_err just as a
    // parse error does, so callers tell the two apart by the exception and not by the return
    // value.
    auto verified = rpc_of(self).verify_publish_proof(envelope, *commitment, stop_check());
    if (!verified) return py_err(verified.error());
    Py_RETURN_NONE;
  });
}

// CPython keeps pointers into this table for the life of the type, so it needs static storage and
// the null entry that ends it. The signature texts must keep the exact ending of a closing
// parenthesis, a line of two dashes and a blank line, or inspect.signature can't read them. They
// are written by hand and must agree with the Param tables.
PyMethodDef public_methods[] = {
    {"cluster", as_cfunction(public_cluster), kFastCallFlags, "cluster($self)\n--\n\n"},
    {"rpc_url", as_cfunction(public_rpc_url), kFastCallFlags, "rpc_url($self)\n--\n\n"},
    {"program_id", as_cfunction(public_program_id), kFastCallFlags, "program_id($self)\n--\n\n"},
    {"signer_pubkey", as_cfunction(public_signer_pubkey), kFastCallFlags, "signer_pubkey($self)\n--\n\n"},
    {"chain_root_hex", as_cfunction(public_chain_root_hex), kFastCallFlags, "chain_root_hex($self)\n--\n\n"},
    {"commit_publish_proof", as_cfunction(public_commit_publish_proof), kFastCallFlags,
     "commit_publish_proof($self, publish_envelope_json, committed_at, committed_unix_seconds)\n--\n\n"},
    {"finish_publish_proof", as_cfunction(public_finish_publish_proof), kFastCallFlags,
     "finish_publish_proof($self, publish_envelope_json, committed_at, signature)\n--\n\n"},
    {"verify_publish_proof", as_cfunction(public_verify_publish_proof), kFastCallFlags,
     "verify_publish_proof($self, publish_envelope_json, commitment_json)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_init: public_new consumes the constructor's arguments, so a second call of
// __init__ from Python doesn't rebuild the adaptor. The type given to dealloc_holder must be the
// one whose Holder size public_spec states.
PyType_Slot public_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(public_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_holder<PublicRpc>)},
    {Py_tp_methods, public_methods},
    {Py_tp_doc, const_cast<char*>("PublicRpcSolanaProofLogAdaptor(rpc_url, cluster=None, keypair_path=None, timeout=90.0)\n--\n\n"
                                  "A proof log written as memo transactions through a Solana cluster's JSON-RPC.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code can't subclass this type. CPython splits the name at
// its last dot, giving the module kestrum._core and the class name after it.
PyType_Spec public_spec = {
    "kestrum._core.PublicRpcSolanaProofLogAdaptor", sizeof(Holder<PublicRpc>), 0, Py_TPFLAGS_DEFAULT, public_slots,
};

}  // namespace

// Returns a new reference that the caller owns, or nullptr with an exception set. A second call
// would make a second, distinct type.
PyObject* make_public_rpc_proof_log_adaptor_type() {
  return PyType_FromSpec(&public_spec);
}

}  // namespace kestrum::py
