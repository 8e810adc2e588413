// The module's classes, each declared once: the core object its instances hold,
// its constructor and its methods.
#include "functions.hpp"

#include "api/progress_tracker.hpp"
#include "api/release_writer.hpp"
#include "api/proof_logs.hpp"
#include "api/storage.hpp"
#include "api/streams.hpp"
#include "declare.hpp"

namespace kestrum::py {

using S3 = api::s3_storage_adaptor::Adaptor;
using Ledger = proof_log::AnchorLedger;
using PublicRpc = api::public_rpc_proof_log_adaptor::Adaptor;
using Tracker = api::progress::Tracker;
using Hasher = api::blake3_hasher::Hasher;
using Stream = api::content_stream::Stream;
using Writer = api::release_stream::Writer;

// The host class name serves both as the attribute in the module and as the name in the type, its
// text signature and its argument matching. The primary template is a null pointer, from which
// make_class would build a std::string, so a class needs its specialisation here, ahead of the
// declarations and make_class calls that use it.
template <>
inline constexpr const char* host_class_name<S3> = "S3StorageAdaptor";
template <>
inline constexpr const char* host_class_name<Ledger> = "SolanaProofLogAdaptor";
template <>
inline constexpr const char* host_class_name<PublicRpc> = "PublicRpcSolanaProofLogAdaptor";
template <>
inline constexpr const char* host_class_name<Tracker> = "Progress";
template <>
inline constexpr const char* host_class_name<Hasher> = "Blake3Hasher";
template <>
inline constexpr const char* host_class_name<Stream> = "ContentDescriptorStream";
template <>
inline constexpr const char* host_class_name<Writer> = "ReleaseWriter";

namespace {

using arg::Buffer;
using arg::Flag;
using arg::Bytes;
using arg::OptU64;
using arg::U64;
using arg::I64;
using arg::OptReal;
using arg::OptText;
using arg::Text;
using arg::Unused;

namespace s3 {
namespace api = api::s3_storage_adaptor;
// base_prefix has no default text, so it must be given, though None is accepted. A parameter may
// be left out only when param gets a second argument.
inline constexpr auto create = constructor<api::create>(param<Text>("bucket"), param<OptText>("base_prefix"));
inline constexpr auto build_key = method<api::build_key>("build_key", param<Text>("object_name"))
    .describe("The object key of `object_name` under the adaptor's prefix.");
inline constexpr auto build_uri = method<api::build_uri>("build_uri", param<Text>("key"))
    .describe("The s3:// URI of `key` in the adaptor's bucket.");
// Without .unlocked() the threshold stays at kKeepLock (SIZE_MAX), which no real input weighs, so
// the interpreter lock is held for the whole call whatever the length of the bytes.
inline constexpr auto put_bytes_json = method<api::put_bytes_json>("put_bytes_json", param<Text>("key"),
                                                                   param<Bytes>("bytes"), param<Text>("content_type"))
    .describe("The receipt (JSON) of `bytes` stored at `key`: key, URI, BLAKE3, length, content type.");
inline constexpr auto receipt_json =
    method<api::receipt_json>("receipt_json", param<Text>("key"), param<Text>("content_hash"),
                              param<U64>("byte_length"), param<Text>("content_type"),
                              param<OptText>("version_id", "None"))
    .describe("The receipt (JSON) of an object at `key` holding `byte_length` bytes of root `content_hash` "
              "(and, in a bucket that keeps versions, the object's `version_id`).");
}  // namespace s3

namespace local {
namespace api = api::solana_proof_log_adaptor;
inline constexpr auto create = constructor<api::create>(param<Text>("cluster"), param<Text>("program_id_value"));
// Takes no arguments, so its weight is 0, below the default threshold, and the call keeps the
// interpreter lock.
inline constexpr auto cluster = method<api::cluster>("cluster")
    .describe("The cluster this ledger stands for.");
inline constexpr auto program_id = method<api::program_id>("program_id")
    .describe("The program id the ledger's entries name.");
inline constexpr auto chain_root_hex = method<api::chain_root_hex>("chain_root_hex")
    .describe("The hash of the ledger's latest entry (hex), which the next entry chains to.");
// The values reach the core function in the order declared here. The first three are all Text, so
// swapping two of them would still compile; keep the order in step with api::commit_publish_proof.
// The names are also the Python keywords, so renaming one changes the interface.
inline constexpr auto commit_publish_proof =
    method<api::commit_publish_proof>(
        "commit_publish_proof", param<Text>("publish_envelope_json"), param<Text>("attestor_signing_seed_hex"),
        param<Text>("committed_at"), param<I64>("committed_unix_seconds"),
        param<OptText>("prev_entry_hash_hex", "None"), param<OptText>("attestor_key_ref", "None"))
        .unlocked()
    .describe("Commits a publish envelope to the ledger, attested with the seed; returns the commitment (JSON).");
// .unlocked() sets the threshold to 0 bytes, and any weight, even that of empty strings, reaches
// it. Several threads can therefore be inside one ledger at once, which the ledger itself has to
// allow for.
inline constexpr auto verify_publish_proof =
    method<api::verify_publish_proof>("verify_publish_proof", param<Text>("publish_envelope_json"),
                                      param<Text>("commitment_json"),
                                      param<OptText>("expected_attestor_pubkey_hex", "None"))
        .unlocked()
    .describe("Checks that a publish envelope is in the ledger as the commitment says; raises on any difference.");
// Keeps the interpreter lock, but that does not shut out a commit running on another thread, which
// has given the lock up. Only the ledger's own synchronisation can order the two.
inline constexpr auto get_transaction_json =
    method<api::get_transaction_json>("get_transaction_json", param<Text>("signature"))
    .describe("The ledger's transaction `signature` (JSON), or None.");
inline constexpr auto get_proof_log_account_json =
    method<api::get_proof_log_account_json>("get_proof_log_account_json", param<Text>("pda"))
    .describe("The ledger's account `pda` (JSON), or None.");
}  // namespace local

namespace rpc {
namespace api = api::public_rpc_proof_log_adaptor;
// The text "90.0" only shows in the signature. A timeout left out reaches the core as an empty
// optional and the core supplies the number, so this text has to be changed together with the
// core's default.
inline constexpr auto create =
    constructor<api::create>(param<Text>("rpc_url"), param<OptText>("cluster", "None"),
                             param<OptText>("keypair_path", "None"), param<OptReal>("timeout", "90.0"));
inline constexpr auto cluster = method<api::cluster>("cluster")
    .describe("The cluster the endpoint serves (solana-devnet or solana-mainnet).");
inline constexpr auto rpc_url = method<api::rpc_url>("rpc_url")
    .describe("The JSON-RPC endpoint.");
inline constexpr auto program_id = method<api::program_id>("program_id")
    .describe("The memo program the transactions call.");
inline constexpr auto signer_pubkey = method<api::signer_pubkey>("signer_pubkey")
    .describe("The public key that pays for and signs the transactions.");
inline constexpr auto chain_root_hex = method<api::chain_root_hex>("chain_root_hex")
    .describe("None: a public cluster keeps no chain root of its own.");
// The call can wait a long time for the cluster, so it gives up the interpreter lock and other
// Python threads go on. The stop check installed for each call is what lets Ctrl-C end the wait.
inline constexpr auto commit_publish_proof =
    method<api::commit_publish_proof>("commit_publish_proof", param<Text>("publish_envelope_json"),
                                      param<Text>("committed_at"), param<I64>("committed_unix_seconds"))
        .unlocked()
    .describe(
        "Sends the publish envelope in a memo transaction and waits for finalization; returns the "
        "commitment (JSON). Once sent, any exception has a `signature` attribute.");
// The way to resume after commit_publish_proof raised with a `signature` attribute: pass that
// signature here. Calling commit_publish_proof again would send a second transaction.
inline constexpr auto finish_publish_proof =
    method<api::finish_publish_proof>("finish_publish_proof", param<Text>("publish_envelope_json"),
                                      param<Text>("committed_at"), param<Text>("signature"))
        .unlocked()
    .describe(
        "Completes a commit whose transaction `signature` was already sent, without sending again; "
        "returns the commitment (JSON).");
inline constexpr auto verify_publish_proof =
    method<api::verify_publish_proof>("verify_publish_proof", param<Text>("publish_envelope_json"),
                                      param<Text>("commitment_json"))
        .unlocked()
    .describe(
        "Checks that the transaction of the commitment holds the publish envelope and is finalized; an "
        "exception with `undetermined` set means the cluster could not tell.");
}  // namespace rpc

namespace progress {
namespace api = api::progress;
inline constexpr auto create = constructor<api::create>();
inline constexpr auto bytes_done = method<api::bytes_done>("bytes_done")
    .describe("Bytes hashed so far by the file functions called on the tracking thread.");
inline constexpr auto files_done = method<api::files_done>("files_done")
    .describe("Files finished so far.");
// Counting belongs to the thread that enters, so the file functions have to be called on that same
// thread. Helper threads started through Workers inherit the counters of the thread that started
// them.
inline constexpr auto enter = method<api::enter>("__enter__")
    .describe("Starts counting what this thread's file functions hash.");
// The interpreter passes three arguments when a with block ends, all None if nothing was raised,
// so all three must be declared for the call to match. Unused accepts any object and hands the
// core an empty value.
inline constexpr auto exit = method<api::exit>("__exit__", param<Unused>("exc_type"), param<Unused>("exc_value"),
                                               param<Unused>("traceback"))
    .describe("Stops counting.");
}  // namespace progress

// Every member runs without the interpreter lock: the object's own lock is never
// waited for while holding the interpreter's.
namespace hasher {
namespace api = api::blake3_hasher;
// For the core's streams None, 0 and 1 all mean the calling thread alone; from 2 on it is an upper
// limit, used only for a piece large enough to share.
inline constexpr auto create = constructor<api::create>(param<OptU64>("num_threads", "None"));
// The buffer stays held until the call ends, so its memory remains valid while the interpreter
// lock is given up. The threshold is 0 and not kUnlockFrom because even a 1-byte update may have
// to wait for another thread's large piece on the same hasher; waiting with the interpreter lock
// held would stall every Python thread.
inline constexpr auto update = method<api::update>("update", param<Buffer>("data")).unlocked()
    .describe("Feeds the bytes of any bytes-like object (contiguous).");
inline constexpr auto digest = method<api::digest>("digest").unlocked()
    .describe("The content root of the bytes so far (32 bytes); the stream may go on.");
inline constexpr auto hexdigest = method<api::hexdigest>("hexdigest").unlocked()
    .describe("The content root of the bytes so far, in hex.");
// Reading one number is quick, but it may wait for an update in progress, so it is unlocked as
// well.
inline constexpr auto byte_length = method<api::byte_length>("byte_length").unlocked()
    .describe("How many bytes were fed.");
// The core returns a unique_ptr to a new Hasher, and MethodDecl::invoke wraps it in a new Python
// object of the same class, after taking the interpreter lock back.
inline constexpr auto copy = method<api::copy>("copy").unlocked()
    .describe("An independent hasher in the same state.");
}  // namespace hasher

namespace stream {
namespace api = api::content_stream;
// Only chunk_size is required. Constructors have no .unlocked(): they run with the interpreter
// lock held.
inline constexpr auto create = constructor<api::create>(
    param<U64>("chunk_size"), param<OptU64>("num_threads", "None"), param<OptText>("artifact_id", "None"),
    param<OptText>("media_type", "None"), param<OptText>("created_at", "None"));
inline constexpr auto update = method<api::update>("update", param<Buffer>("data")).unlocked()
    .describe("Feeds the bytes of any bytes-like object (contiguous).");
inline constexpr auto byte_length = method<api::byte_length>("byte_length").unlocked()
    .describe("How many bytes were fed.");
inline constexpr auto descriptor_json = method<api::descriptor_json>("descriptor_json").unlocked()
    .describe("The content descriptor (JSON) of the bytes fed.");
}  // namespace stream

namespace writer {
namespace api = api::release_stream;
// sha256 takes True or False only, so 1 is not accepted in place of True; left out, it is False.
inline constexpr auto create =
    constructor<api::create>(param<Text>("folder"), param<Text>("request_json"), param<Text>("signing_key_hex"),
                             param<OptText>("prior_bundle_json", "None"), param<Flag>("sha256", "False"));
// Byte order differs from a listing sorted folder by folder: "a.txt" comes before "a/b" because
// '.' is 0x2e and '/' is 0x2f, and "B" comes before "a". The order runs across calls, so the first
// path of a batch must follow the last path of the batch before.
inline constexpr auto add_entries_json = method<api::add_entries_json>("add_entries_json", param<Text>("entries_json"))
    .unlocked()
    .describe("Writes the next entries (a JSON array, their paths after those before in byte order).");
// Call it once the last batch has been added, since the bundle it signs covers the entries written
// until then.
inline constexpr auto finish_json = method<api::finish_json>("finish_json").unlocked()
    .describe("Builds and signs the bundle, finishes and flushes the documents; what was released (JSON).");
}  // namespace writer

// Takes over the caller's reference to `type`. A false return leaves the Python exception set, by
// make_class or by the module call.
bool add_class(PyObject* module, const char* name, PyObject* type) {
  // make_class returned null, so its exception is already set and there is no reference to
  // release.
  if (!type) return false;
  int rc = PyModule_AddObjectRef(module, name, type);
  // PyModule_AddObjectRef takes a reference of its own and does not consume ours, so ours is
  // released whether it succeeded or not; otherwise the type would leak.
  Py_DECREF(type);
  return rc == 0;
}

}  // namespace

// Stops at the first class that fails, with its exception set. Classes added before it stay in the
// module, so the caller has to treat false as a failed initialisation.
bool register_classes(PyObject* m) {
  // A declaration above becomes visible in Python only when it is listed here, with the
  // constructor first and then the methods in table order. && evaluates left to right, so a class
  // is created only after the one before it was added, and the module's names follow this order.
  return add_class(m, host_class_name<S3>,
                   make_class<S3, s3::create, s3::build_key, s3::build_uri, s3::put_bytes_json, s3::receipt_json>(
                       "Deterministic S3 object keys, URIs and put receipts.")) &&
         add_class(m, host_class_name<Ledger>,
                   make_class<Ledger, local::create, local::cluster, local::program_id, local::chain_root_hex,
                              local::commit_publish_proof, local::verify_publish_proof, local::get_transaction_json,
                              local::get_proof_log_account_json>(
                       "A proof log on an in-process anchor ledger owned by this object.")) &&
         add_class(m, host_class_name<PublicRpc>,
                   make_class<PublicRpc, rpc::create, rpc::cluster, rpc::rpc_url, rpc::program_id, rpc::signer_pubkey,
                              rpc::chain_root_hex, rpc::commit_publish_proof, rpc::finish_publish_proof,
                              rpc::verify_publish_proof>(
                       "A proof log written as memo transactions through a Solana cluster's JSON-RPC."));
}

// Classes added after the module's first interface come after its functions, so the
// names it began with keep their order.
bool register_later_classes(PyObject* m) {
  // New classes belong at the end of this chain, which keeps the order of the names already there.
  // Failure is reported as in register_classes.
  return add_class(m, host_class_name<Tracker>,
                   make_class<Tracker, progress::create, progress::bytes_done, progress::files_done, progress::enter,
                              progress::exit>(
                       "Counters of file hashing: inside `with progress:` the file functions called on this "
                       "thread add the bytes they hash and the files they finish; another thread may read "
                       "them meanwhile.")) &&
         add_class(m, host_class_name<Hasher>,
                   make_class<Hasher, hasher::create, hasher::update, hasher::digest, hasher::hexdigest,
                              hasher::byte_length, hasher::copy>(
                       "BLAKE3 of bytes fed in pieces (any bytes-like objects): the content root of the "
                       "same bytes as a file. Large pieces run without the interpreter lock, on up to "
                       "num_threads threads. copy() gives an independent hasher; hashers cannot be "
                       "pickled.")) &&
         add_class(m, host_class_name<Stream>,
                   make_class<Stream, stream::create, stream::update, stream::byte_length, stream::descriptor_json>(
                       "A content descriptor of bytes fed in pieces: BLAKE3 content root and SHA-256 in one "
                       "pass, the same descriptor as content_descriptor_json gives for a file of these "
                       "bytes. Cannot be pickled or copied.")) &&
         add_class(m, host_class_name<Writer>,
                   make_class<Writer, writer::create, writer::add_entries_json, writer::finish_json>(
                       "A release written as its entries come, in batches in the listing's order (files hashed "
                       "on a cluster): each is written to the documents in the new folder at once and none is "
                       "held; finish_json builds and signs the bundle. Cannot be pickled or copied."));
}

}  // namespace kestrum::py
