/*
 * Signs with Ed25519 keys held on PKCS#11 tokens and generates new ones there. A URI is parsed, a
 * session is opened on the single token it matches and logged in, and the key pair is then looked
 * up by label and id. Opened keys stay in a process-wide map under one mutex, so asking again with
 * the same URI text shares the session, while each key has its own mutex for signing. A key owns
 * its session and the session holds its module, so teardown has to run in that order.
 */
#include "keys/pkcs11/token_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "crypto/wiped.hpp"
#include "files/admission.hpp"
#include "hash32.hpp"
#include "keys/pkcs11/module.hpp"
#include "keys/pkcs11/uri.hpp"

namespace kestrum::keys::pkcs11 {

namespace {

constexpr std::string_view kOpenContext = "open token key";
constexpr std::string_view kSignContext = "sign with token key";
constexpr std::string_view kGenerateContext = "make token key";
constexpr const char* kModuleEnvironment = "KESTRUM_PKCS11_MODULE";
constexpr const char* kPinEnvironment = "KESTRUM_PKCS11_PIN";
// Bounds the PIN from either source. Buffers for it get one byte more, so that an overlong first
// line can be told from one that just fits.
constexpr size_t kMaxPinBytes = 256;
// The DER of the Ed25519 curve's OID (1.3.101.112) and of its name, the two forms
// CKA_EC_PARAMS takes for it.
constexpr uint8_t kEd25519Oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
// Key generation passes the OID form; is_ed25519 accepts either, because a token may report the
// curve both ways.
constexpr uint8_t kEd25519Name[] = {0x13, 0x0c, 'e', 'd', 'w', 'a', 'r', 'd', 's', '2', '5', '5', '1', '9'};

std::string shown_value(const std::string& value) { return codec::display_name(value); }

// A blank-padded field of a token's description, without its padding.
std::string padded(const unsigned char* field, size_t size) {
  // These fields carry no terminator, so the length has to be given. Only trailing padding is cut;
  // blanks inside a label stay.
  std::string text(reinterpret_cast<const char*>(field), size);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// An open session on the token a URI names.
struct Session {
  // Shared ownership keeps the module loaded while the session lives. The destructor body runs
  // before members are released, so C_CloseSession is still callable there.
  std::shared_ptr<Module> module;
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  std::string token;  // its label, as shown
  Session() = default;
  // The source is left with CK_INVALID_HANDLE, so exactly one of the two objects closes the
  // session.
  Session(Session&& other) noexcept
      : module(std::move(other.module)), handle(std::exchange(other.handle, CK_INVALID_HANDLE)),
        token(std::move(other.token)) {}
  Session& operator=(Session&&) = delete;
  ~Session() {
    // Closing a token's last session logs its user out.
    if (module && handle != CK_INVALID_HANDLE) module->functions().C_CloseSession(handle);
  }
  // Needs a loaded module: a default-constructed or moved-from Session has a null pointer here.
  const CK_FUNCTION_LIST& f() const { return module->functions(); }
};

std::unexpected<KestrumError> refuse(std::string_view context, std::string message) {
  return fail(KestrumError::validation(context, std::move(message)));
}

// The PIN of the token: the first line of the pin-source file (a regular file only its
// owner can read), else KESTRUM_PKCS11_PIN. Empty when none is given.
Result<void> read_pin(const TokenUri& uri, const std::string& token, crypto::WipedBuffer<char>& pin) {
  // The environment is consulted only when the URI has no pin-source. A PIN file that fails is an
  // error, not a reason to fall back to the variable.
  if (!uri.pin_source) {
    const char* value = std::getenv(kPinEnvironment);
    if (!value || !*value)
      return refuse(kOpenContext, "no PIN for token " + token + ": give pin-source=file:PATH in the URI or set " +
                                      kPinEnvironment);
    std::string_view text(value);
    if (text.size() > kMaxPinBytes) return refuse(kOpenContext, std::string(kPinEnvironment) + " is too long");
    pin.data.assign(text.begin(), text.end());
    return {};
  }
  std::string path = *uri.pin_source;
  if (path.starts_with("file://")) path = path.substr(7);
  else if (path.starts_with("file:")) path = path.substr(5);
  const std::string shown = shown_value(path);
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; the type check below then rejects both.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return refuse(kOpenContext, "cannot read PIN file " + shown + ": " + os_error(errno).text);
  struct stat st;
  // The checks use the open descriptor, not the path, so the file examined is the file that is
  // read even if the path is replaced meanwhile.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Any permission bit for group or others is refused: 0640 & 077 is 040, while 0600 & 077 is 0.
  if (!regular || (st.st_mode & 077)) {
    ::close(fd);
    return refuse(kOpenContext, regular ? "PIN file " + shown + " can be read by other users; chmod 600 it"
                                        : "cannot read PIN file " + shown + ": not a regular file");
  }
  // With a limit of 256, up to 257 bytes are read. A 256-byte PIN and its newline just fit, and
  // 257 bytes without a newline prove the line too long.
  pin.data.resize(kMaxPinBytes + 1);
  ssize_t n = ::read(fd, pin.data.data(), pin.data.size());
  ::close(fd);
  if (n < 0) return refuse(kOpenContext, "cannot read PIN file " + shown + ": " + os_error(errno).text);
  pin.data.resize(static_cast<size_t>(n));
  auto line_end = std::find(pin.data.begin(), pin.data.end(), '\n');
  if (line_end == pin.data.end() && pin.data.size() > kMaxPinBytes)
    return refuse(kOpenContext, "PIN file " + shown + ": its first line is too long");
  // Without a newline line_end is the end, nothing is erased and the whole content is the PIN.
  // Otherwise the newline and all later lines go.
  pin.data.erase(line_end, pin.data.end());
  // Lets a file with CRLF line endings give the same PIN.
  if (!pin.data.empty() && pin.data.back() == '\r') pin.data.pop_back();
  if (pin.data.empty()) return refuse(kOpenContext, "PIN file " + shown + " is empty");
  return {};
}

// Opens a session on the one token the URI names, and logs its user in.
Result<Session> open_session(const TokenUri& uri, bool read_write, std::string_view context) {
  // A module path in the URI takes precedence over the environment, and an empty variable counts
  // as unset.
  std::string module_path;
  if (uri.module_path) module_path = *uri.module_path;
  else if (const char* value = std::getenv(kModuleEnvironment); value && *value) module_path = value;
  else
    return refuse(context, shown_value(uri.text) + ": no PKCS#11 module: give module-path=PATH in the URI or set " +
                               kModuleEnvironment);
  auto module = Module::load(module_path, context);
  if (!module) return fail(std::move(module.error()));
  Session session;
  // The session takes the module before anything else can fail, so each early return below
  // releases what has been acquired so far.
  session.module = std::move(*module);
  const auto& f = session.f();
  const std::string shown_module = shown_value(module_path);

  // The first call only asks for the number of slots holding a token, and the second fills the
  // list. If the second fails, for instance because a token was inserted in between, the list is
  // treated as empty; if it returns fewer slots, the resize drops the rest.
  CK_ULONG count = 0;
  if (CK_RV rv = f.C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK)
    return refuse(context, "PKCS#11 module " + shown_module + " cannot list its tokens (" + return_name(rv) + ")");
  std::vector<CK_SLOT_ID> slots(count);
  if (count && f.C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) count = 0;
  slots.resize(count);
  std::vector<std::pair<CK_SLOT_ID, CK_TOKEN_INFO>> matches;
  for (CK_SLOT_ID slot : slots) {
    // Each attribute present in the URI narrows the choice and an absent one matches anything. A
    // slot whose token cannot be described is passed over, so one bad reader does not block the
    // others.
    if (uri.slot_id && *uri.slot_id != slot) continue;
    CK_TOKEN_INFO info{};
    if (f.C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    if (uri.token && *uri.token != padded(info.label, sizeof info.label)) continue;
    if (uri.manufacturer && *uri.manufacturer != padded(info.manufacturerID, sizeof info.manufacturerID)) continue;
    if (uri.model && *uri.model != padded(info.model, sizeof info.model)) continue;
    if (uri.serial && *uri.serial != padded(info.serialNumber, sizeof info.serialNumber)) continue;
    // All matches are collected instead of stopping at the first, so that an ambiguous URI is
    // refused and no PIN is tried on the wrong token.
    matches.emplace_back(slot, info);
  }
  const std::string wanted = uri.token ? "labelled " + shown_value(*uri.token) : "that the URI names";
  if (matches.empty()) return refuse(context, "no token " + wanted + " in PKCS#11 module " + shown_module);
  if (matches.size() > 1)
    return refuse(context, std::to_string(matches.size()) + " tokens " + wanted + " in PKCS#11 module " +
                               shown_module + "; name one with serial= or slot-id=");
  const auto& [slot, info] = matches.front();
  session.token = shown_value(padded(info.label, sizeof info.label));
  // PKCS#11 requires CKF_SERIAL_SESSION on every session. Write access is requested only for
  // making a key.
  CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
  if (CK_RV rv = f.C_OpenSession(slot, flags, nullptr, nullptr, &session.handle); rv != CKR_OK) {
    // Whatever the failed call left in the handle must not reach the destructor, which would try
    // to close it.
    session.handle = CK_INVALID_HANDLE;
    return refuse(context, "token " + session.token + ": cannot open a session (" + return_name(rv) + ")");
  }
  CK_RV rv;
  if (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    rv = f.C_Login(session.handle, CKU_USER, nullptr, 0);  // the PIN is entered on the device
  } else {
    // The buffer is scoped to this branch, so the PIN is held only until the login call returns.
    crypto::WipedBuffer<char> pin(kMaxPinBytes + 1);
    if (auto read = read_pin(uri, session.token, pin); !read) return fail(std::move(read.error()));
    rv = f.C_Login(session.handle, CKU_USER, reinterpret_cast<unsigned char*>(pin.data.data()), pin.data.size());
  }
  if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE) return refuse(context, "wrong PIN for token " + session.token);
  if (rv == CKR_PIN_LOCKED) return refuse(context, "token " + session.token + ": its PIN is locked");
  // Login state is shared by all of a process's sessions on a token, so opening a second key on
  // the same token reports the user as already logged in, which is as good as success.
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
    return refuse(context, "token " + session.token + ": login failed (" + return_name(rv) + ")");
  return session;
}

// The objects of class `object_class` matching the URI's label and id (at most two).
std::vector<CK_OBJECT_HANDLE> find_objects(const Session& session, const TokenUri& uri,
                                           std::optional<CK_OBJECT_CLASS> object_class) {
  // The match template stores a pointer to this variable, so it must live until the search has
  // started. The 0 is never searched for: without a class no CKA_CLASS entry is added.
  CK_OBJECT_CLASS wanted = object_class.value_or(0);
  std::vector<CK_ATTRIBUTE> match;
  if (object_class) match.push_back({CKA_CLASS, &wanted, sizeof wanted});
  if (uri.object) match.push_back({CKA_LABEL, const_cast<char*>(uri.object->data()), uri.object->size()});
  if (uri.id) match.push_back({CKA_ID, const_cast<char*>(uri.id->data()), uri.id->size()});
  // Two handles are enough to tell none, one and ambiguous apart, so a size of 2 means two or
  // more.
  std::vector<CK_OBJECT_HANDLE> found(2);
  CK_ULONG count = 0;
  const auto& f = session.f();
  // A failed search gives the same empty result as one without matches; callers cannot tell them
  // apart.
  if (f.C_FindObjectsInit(session.handle, match.data(), match.size()) != CKR_OK) return {};
  if (f.C_FindObjects(session.handle, found.data(), found.size(), &count) != CKR_OK) count = 0;
  // Must run even when C_FindObjects failed: a session has one active search at a time, and the
  // next C_FindObjectsInit would be refused.
  f.C_FindObjectsFinal(session.handle);
  found.resize(count);
  return found;
}

// The bytes of one attribute of an object (empty when it has none).
std::vector<uint8_t> attribute(const Session& session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  // A null value pointer asks only for the length; the second call fills a buffer of that size. An
  // attribute the token will not reveal reports CK_UNAVAILABLE_INFORMATION, which must not be used
  // as a size.
  CK_ATTRIBUTE query{type, nullptr, 0};
  const auto& f = session.f();
  if (f.C_GetAttributeValue(session.handle, object, &query, 1) != CKR_OK || query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return {};
  std::vector<uint8_t> value(query.ulValueLen);
  query.pValue = value.data();
  if (f.C_GetAttributeValue(session.handle, object, &query, 1) != CKR_OK) return {};
  value.resize(query.ulValueLen);
  return value;
}

bool is_ed25519(const std::vector<uint8_t>& params) {
  return std::ranges::equal(params, kEd25519Oid) || std::ranges::equal(params, kEd25519Name);
}

// The public key in CKA_EC_POINT: the 32 bytes, bare or as a DER OCTET STRING.
std::optional<crypto::Ed25519PublicKey> public_point(const std::vector<uint8_t>& point) {
  std::span<const uint8_t> bytes(point);
  // The wrapped form is 34 bytes: tag 0x04, length 0x20 (32), then the key. Testing the total size
  // first means a bare 32-byte key that happens to start with 04 20 is not cut.
  if (bytes.size() == 34 && bytes[0] == 0x04 && bytes[1] == 0x20) bytes = bytes.subspan(2);
  if (bytes.size() != 32) return std::nullopt;
  crypto::Ed25519PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Needs a URI with an object label or an id, since the id is dereferenced unchecked when there is
// no label.
std::string key_name(const TokenUri& uri) {
  return uri.object ? "labelled " + shown_value(*uri.object) : "with id " + codec::hex_encode(as_bytes(*uri.id));
}

// The Ed25519 public key of the key pair the URI names (from its public key object).
Result<crypto::Ed25519PublicKey> public_key_of(const Session& session, const TokenUri& uri, std::string_view context) {
  auto publics = find_objects(session, uri, CKO_PUBLIC_KEY);
  // Exactly one match is required, because with two there is no telling which belongs to the
  // private key.
  if (publics.size() != 1)
    return refuse(context, "token " + session.token + (publics.empty() ? " holds no public key " : " holds two public keys ") +
                               key_name(uri) + " (its key id is read from it)");
  auto point = public_point(attribute(session, publics.front(), CKA_EC_POINT));
  // The length alone does not settle the algorithm, as other curves also have 32-byte keys, so the
  // curve parameters are checked too. A missing attribute reads as empty and fails either test.
  if (!point || !is_ed25519(attribute(session, publics.front(), CKA_EC_PARAMS)))
    return refuse(context, "the key " + key_name(uri) + " on token " + session.token +
                               " is not an Ed25519 key (a key of another algorithm)");
  return *point;
}

// A Signer whose private key is used by handle and not read into the process. It owns the session
// through which the handle was found, and gives the base class the public key in hex.
class TokenKey final : public Signer {
 public:
  TokenKey(Session session, CK_OBJECT_HANDLE key, const crypto::Ed25519PublicKey& public_key, std::string name)
      : Signer(codec::hex_encode(public_key)), session_(std::move(session)), key_(key), public_key_(public_key),
        name_(std::move(name)) {}

  Result<crypto::Ed25519Signature> sign(std::span<const uint8_t> message) const override {
    std::lock_guard lock(mutex_);  // one operation at a time on a session
    const auto& f = session_.f();
    // CKM_EDDSA without a parameter is plain Ed25519, so the token gets the whole message and not
    // a digest of it.
    CK_MECHANISM mechanism{CKM_EDDSA, nullptr, 0};
    crypto::Ed25519Signature signature{};
    // Goes in as the size of the buffer and comes back as the number of bytes written, which is
    // why it is compared again below.
    CK_ULONG length = signature.size();
    CK_RV rv = f.C_SignInit(session_.handle, &mechanism, key_);
    if (rv == CKR_OK)
      rv = f.C_Sign(session_.handle, const_cast<uint8_t*>(message.data()), message.size(), signature.data(), &length);
    if (rv != CKR_OK) {
      // These codes only make the message clearer. The session is not reopened, and open_token_key
      // keeps returning this key for its URI until close_token_keys clears the map.
      const bool gone = rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_OBJECT_HANDLE_INVALID ||
                        rv == CKR_KEY_HANDLE_INVALID || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
      return refuse(kSignContext, name_ + ": the token did not sign (" + (gone ? "the token or its key is gone: " : "") +
                                      return_name(rv) + ")");
    }
    // A token that answers with anything but this key's signature is caught here, not by
    // the customer who checks the release.
    if (length != signature.size() || !crypto::ed25519_verify(public_key_, message, signature))
      return refuse(kSignContext, name_ + ": the token's signature does not verify under its public key");
    return signature;
  }

 private:
  Session session_;
  CK_OBJECT_HANDLE key_;
  crypto::Ed25519PublicKey public_key_;
  std::string name_;
  // Mutable because sign is const yet has to lock it.
  mutable std::mutex mutex_;
};

// Guards the map of open keys. Like the map it is allocated once and not destroyed, so it stays
// usable during exit.
std::mutex& open_keys_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Keys opened in this process, by URI. Never destroyed at exit: a module may already
// be torn down by then; close_token_keys closes them in order.
std::map<std::string, std::shared_ptr<const TokenKey>, std::less<>>& open_keys() {
  // std::less<> allows lookup by string_view without building a string.
  static auto* keys = new std::map<std::string, std::shared_ptr<const TokenKey>, std::less<>>;
  return *keys;
}

// Opens a key without consulting the map. Nothing is registered here, so a failure at any step
// just closes the session again.
Result<std::shared_ptr<const TokenKey>> open_new(std::string_view text) {
  auto uri = parse_token_uri(text);
  if (!uri) return fail(std::move(uri.error()));
  auto session = open_session(*uri, false, kOpenContext);
  if (!session) return fail(std::move(session.error()));
  const std::string where = "the key " + key_name(*uri) + " on token " + session->token;
  auto privates = find_objects(*session, *uri, CKO_PRIVATE_KEY);
  if (privates.empty()) return refuse(kOpenContext, "token " + session->token + " holds no private key " + key_name(*uri));
  if (privates.size() > 1)
    return refuse(kOpenContext, "token " + session->token + " holds more than one private key " + key_name(*uri) +
                                    "; name one with id=");
  auto type = attribute(*session, privates.front(), CKA_KEY_TYPE);
  // Starts as a type that fails the test below, so a missing attribute or one of unexpected size
  // is refused as well.
  CK_KEY_TYPE key_type = CKK_VENDOR_DEFINED;
  if (type.size() == sizeof key_type) std::memcpy(&key_type, type.data(), sizeof key_type);
  if (key_type != CKK_EC_EDWARDS) return refuse(kOpenContext, where + " is not an Ed25519 key (a key of another algorithm)");
  // The public half is a separate object found by the same label and id. That it belongs to the
  // private key shows when sign verifies a signature under it.
  auto public_key = public_key_of(*session, *uri, kOpenContext);
  if (!public_key) return fail(std::move(public_key.error()));
  return std::make_shared<const TokenKey>(std::move(*session), privates.front(), *public_key, where);
}

}  // namespace

// The lock is held through the whole opening, so two threads cannot open one URI twice, but other
// callers wait during login. Keys are matched by exact URI text, so two spellings of one key get
// two sessions. Failures are not stored, and a later call tries again.
Result<std::shared_ptr<const Signer>> open_token_key(std::string_view uri) {
  std::lock_guard lock(open_keys_mutex());
  auto& keys = open_keys();
  if (auto found = keys.find(uri); found != keys.end()) return std::shared_ptr<const Signer>(found->second);
  auto key = open_new(uri);
  if (!key) return fail(std::move(key.error()));
  keys.emplace(std::string(uri), *key);
  return std::shared_ptr<const Signer>(*key);
}

// Works from the URI text alone, without loading a module or needing a PIN. For token T and object
// K it gives "PKCS#11 token key (token T, object K)"; text that does not parse gives the general
// phrase instead of an error.
std::string token_key_place(std::string_view text) {
  auto uri = parse_token_uri(text);
  if (!uri) return "PKCS#11 token key";
  std::string place = "PKCS#11 token key (";
  if (uri->token) place += "token " + shown_value(*uri->token) + ", ";
  place += uri->object ? "object " + shown_value(*uri->object) : key_name(*uri);
  return place + ")";
}

void close_token_keys() {
  // Declared outside the locked block so that the keys are destroyed, and their sessions closed,
  // after the mutex is released. A key still held by a caller outlives this call.
  std::map<std::string, std::shared_ptr<const TokenKey>, std::less<>> closing;
  {
    std::lock_guard lock(open_keys_mutex());
    closing.swap(open_keys());
  }
  // Sessions close as the last user lets each key go; modules are unloaded after them.
}

Result<std::string> generate_token_key(std::string_view text) {
  auto uri = parse_token_uri(text);
  if (!uri) return fail(std::move(uri.error()));
  if (!uri->object) return refuse(kGenerateContext, "name the new key: object=LABEL");
  auto session = open_session(*uri, true, kGenerateContext);
  if (!session) return fail(std::move(session.error()));
  // The id is dropped and no class is given, so any object with this label blocks the new key,
  // even one with a different id. Otherwise a later lookup by label could be ambiguous.
  TokenUri by_label = *uri;
  by_label.id.reset();
  if (!find_objects(*session, by_label, std::nullopt).empty())
    return refuse(kGenerateContext, "token " + session->token + " already holds a key labelled " +
                                        shown_value(*uri->object) + "; refusing to make another");
  // The templates point at these two variables and at the URI's strings, so all must stay alive
  // until C_GenerateKeyPair returns.
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  auto* label = const_cast<char*>(uri->object->data());
  // CKA_TOKEN stores the object on the token; without it the key would vanish with the session.
  // Both halves need it, and both carry the label by which find_objects looks them up.
  std::vector<CK_ATTRIBUTE> public_template{
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_VERIFY, &yes, sizeof yes},
      {CKA_EC_PARAMS, const_cast<uint8_t*>(kEd25519Oid), sizeof kEd25519Oid},
      {CKA_LABEL, label, uri->object->size()},
  };
  // Sensitive and not extractable together mean the token does not give out the private key's
  // value, so it can be used only through the token.
  std::vector<CK_ATTRIBUTE> private_template{
      {CKA_TOKEN, &yes, sizeof yes},       {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SENSITIVE, &yes, sizeof yes},   {CKA_EXTRACTABLE, &no, sizeof no},
      {CKA_SIGN, &yes, sizeof yes},        {CKA_LABEL, label, uri->object->size()},
  };
  // Both halves get the same id, since opening the key searches for each of them with it.
  if (uri->id) {
    CK_ATTRIBUTE id{CKA_ID, const_cast<char*>(uri->id->data()), uri->id->size()};
    public_template.push_back(id);
    private_template.push_back(id);
  }
  CK_MECHANISM mechanism{CKM_EC_EDWARDS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE public_handle = CK_INVALID_HANDLE, private_handle = CK_INVALID_HANDLE;
  const auto& f = session->f();
  if (CK_RV rv = f.C_GenerateKeyPair(session->handle, &mechanism, public_template.data(), public_template.size(),
                                     private_template.data(), private_template.size(), &public_handle,
                                     &private_handle);
      rv != CKR_OK)
    return refuse(kGenerateContext, "token " + session->token + " did not make an Ed25519 key (" + return_name(rv) + ")");
  // Reads the key back with the full URI, the same lookup that opening uses. The pair is already
  // on the token by now, so after an error here a repeated call meets the label check above.
  auto public_key = public_key_of(*session, *uri, kGenerateContext);
  if (!public_key) return fail(std::move(public_key.error()));
  return codec::hex_encode(*public_key);
}

}  // namespace kestrum::keys::pkcs11
