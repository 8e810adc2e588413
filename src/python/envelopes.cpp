// Host functions over signing keys and envelopes: key ids, the three signed envelope
// builders, and publish envelope verification.
#include "functions.hpp"

#include "envelope/signing.hpp"
#include "envelope/validation.hpp"
#include "envelope/publish_builder.hpp"
#include "envelope/capture_builder.hpp"
#include "envelope/transform_builder.hpp"
#include "envelope/verification.hpp"

namespace kestrum::py {

namespace {

// The order of names in each of these tables fixes the slot indexes used below: `a[i]` is the
// argument for entry i, whether it came by position or by keyword.
constexpr Param kKeyParams[] = {{"signing_key_hex"}};
constexpr Param kCaptureParams[] = {
    {"session_input_json"}, {"messages_json"}, {"signer_id"}, {"signing_key_hex"}, {"signed_at"}};
constexpr Param kTransformParams[] = {{"transform_input_json"}, {"signer_id"}, {"signing_key_hex"}, {"signed_at"}};
constexpr Param kPublishParams[] = {{"publish_input_json"}, {"signer_id"}, {"signing_key_hex"}, {"signed_at"}};
constexpr Param kVerifyParams[] = {{"publish_envelope_json"}, {"mode"}, {"trust_policy_json"}};

// The three signing arguments that the envelope builders share. The fields are views into the
// caller's Python strings, so a Signer must not outlive the call that filled it.
struct Signer {
  std::string_view signer_id, signing_key_hex, signed_at;
  // Reads three consecutive slots starting at `first`, so a parameter table must list signer_id,
  // signing_key_hex and signed_at together in that order. With `first` = 2, as for the capture
  // envelope, they are slots 2, 3 and 4. Stops at the first argument that is not a str, with the
  // exception set.
  bool convert(const Args& a, size_t first) {
    return arg_str(a[first], "signer_id", signer_id) && arg_str(a[first + 1], "signing_key_hex", signing_key_hex) &&
           arg_str(a[first + 2], "signed_at", signed_at);
  }
};

// Signs an envelope built from `input`, validates it under `context`, and returns its
// canonical JSON.
template <class Input, class Build>
PyObject* sign_validate_and_write(Input input, const Signer& s, std::string_view context, Build build) {
  // `build` receives the input and an attestation seed and returns the envelope of its kind; that
  // callback is the part that differs between the three builders.
  auto envelope = envelope::build_signed_envelope(std::move(input), s.signer_id, s.signing_key_hex, s.signed_at, build);
  if (!envelope) return py_err(envelope.error());
  // Validation runs on the finished, signed envelope, so one that breaks the rules is reported as
  // an error and never reaches the caller as JSON.
  if (auto valid = envelope::validate_envelope(*envelope, context); !valid) return py_err(valid.error());
  return to_json(*envelope);
}

// Derives the key id from the hex text of a signing key; text that the core refuses is raised
// through `py_err`.
PyObject* key_id_from_signing_key_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view key;
    if (!match({"key_id_from_signing_key_hex", kKeyParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "signing_key_hex", key))
      return nullptr;
    auto key_id = envelope::key_id_from_signing_key_hex(key);
    if (!key_id) return py_err(key_id.error());
    return to_py_str(*key_id);
  });
}

// Unlike the other two builders this one takes two JSON documents, the session and its messages,
// so the signing arguments start at slot 2.
PyObject* build_capture_envelope_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view session_json, messages_json;
    Signer signer;
    if (!match({"build_capture_envelope_json", kCaptureParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "session_input_json", session_json) || !arg_str(a[1], "messages_json", messages_json) ||
        !signer.convert(a, 2))
      return nullptr;
    std::vector<envelope::CapturedSegment> segments;
    envelope::CaptureSessionInput session;
    // The messages are parsed before the session although they come second in the argument list,
    // so when both are malformed the error names the captured segments.
    if (!from_json("parse captured segments", messages_json, segments) ||
        !from_json("parse capture session input", session_json, session))
      return nullptr;
    // The shared helper passes only one input to its callback, so the segments travel in the
    // lambda's capture. They are captured by reference, which holds because `segments` lives until
    // this statement has returned.
    return sign_validate_and_write(std::move(session), signer, "validate capture envelope",
                                   [&](const envelope::CaptureSessionInput& in, envelope::Attestation seed) {
                                     // The seed arrives by value and is moved on, as the lambda
                                     // has no further use for it.
                                     return envelope::build_capture_envelope(in, segments, std::move(seed));
                                   });
  });
}

// One JSON input in slot 0, then the signing arguments from slot 1; the core's builder already has
// the callback's shape and is passed directly.
PyObject* build_transform_envelope_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view input_json;
    Signer signer;
    if (!match({"build_transform_envelope_json", kTransformParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "transform_input_json", input_json) || !signer.convert(a, 1))
      return nullptr;
    envelope::TransformStageInput input;
    if (!from_json("parse transform input", input_json, input)) return nullptr;
    return sign_validate_and_write(std::move(input), signer, "validate transform envelope",
                                   envelope::build_transform_envelope);
  });
}

// Follows the same steps as the transform builder, with the publish input type, builder and
// validation context.
PyObject* build_publish_envelope_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view input_json;
    Signer signer;
    if (!match({"build_publish_envelope_json", kPublishParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "publish_input_json", input_json) || !signer.convert(a, 1))
      return nullptr;
    envelope::PublishInput input;
    if (!from_json("parse publish input", input_json, input)) return nullptr;
    return sign_validate_and_write(std::move(input), signer, "validate publish envelope",
                                   envelope::build_publish_envelope);
  });
}

// Checks a publish envelope under a mode and a trust policy and returns the outcome as JSON.
PyObject* verify_publish_envelope_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a;
    std::string_view envelope_json, mode_text, policy_json;
    if (!match({"verify_publish_envelope_json", kVerifyParams}, args, nargs, kwnames, a) ||
        !arg_str(a[0], "publish_envelope_json", envelope_json) || !arg_str(a[1], "mode", mode_text) ||
        !arg_str(a[2], "trust_policy_json", policy_json))
      return nullptr;
    envelope::PublishEnvelope envelope;
    if (!from_json("parse publish envelope", envelope_json, envelope)) return nullptr;
    // The mode is parsed between the two JSON texts, so a bad mode is reported before a malformed
    // policy but after a malformed envelope.
    auto mode = verification::parse_verification_mode(mode_text);
    if (!mode) return py_err(mode.error());
    trust::TrustPolicy policy;
    if (!from_json("parse trust policy", policy_json, policy)) return nullptr;
    // The verification result is written out directly, with no error branch: whatever verdict it
    // carries goes to the caller as data, and exceptions here come from arguments and parsing.
    return to_json(verification::verify_publish_envelope(envelope, *mode, policy));
  });
}

}  // namespace

// These entries have external linkage, while the functions they point to stay private to this
// file. Each text signature repeats its parameter table and must change together with it.
PyMethodDef key_id_from_signing_key_hex_def = {"key_id_from_signing_key_hex", as_cfunction(key_id_from_signing_key_hex),
                                               kFastCallFlags, "key_id_from_signing_key_hex(signing_key_hex)\n--\n\n"};
PyMethodDef build_capture_envelope_json_def = {
    "build_capture_envelope_json", as_cfunction(build_capture_envelope_json), kFastCallFlags,
    "build_capture_envelope_json(session_input_json, messages_json, signer_id, signing_key_hex, signed_at)\n--\n\n"};
PyMethodDef build_transform_envelope_json_def = {
    "build_transform_envelope_json", as_cfunction(build_transform_envelope_json), kFastCallFlags,
    "build_transform_envelope_json(transform_input_json, signer_id, signing_key_hex, signed_at)\n--\n\n"};
PyMethodDef build_publish_envelope_json_def = {
    "build_publish_envelope_json", as_cfunction(build_publish_envelope_json), kFastCallFlags,
    "build_publish_envelope_json(publish_input_json, signer_id, signing_key_hex, signed_at)\n--\n\n"};
PyMethodDef verify_publish_envelope_json_def = {
    "verify_publish_envelope_json", as_cfunction(verify_publish_envelope_json), kFastCallFlags,
    "verify_publish_envelope_json(publish_envelope_json, mode, trust_policy_json)\n--\n\n"};

}  // namespace kestrum::py
