/*
 * Reads, sorts, writes and describes Ed25519 key files. A file is loaded by read_key_text and
 * sorted by held_in from its form alone; the public functions then weigh that form against the
 * file's name, its mode and the .pub file beside it to settle whether it is secret or public. PEM
 * text is decoded by OpenSSL, hex text by the codec helpers, and both end as a raw 32-byte key.
 * Seeds go to the caller's buffer or to a local one that is wiped, while the KeyInfo returned
 * carries only the public key id. Writing creates the secret file first and its .pub second, and
 * takes the first back when the second fails.
 */
#include "keys/key_file.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "codec/debug_text.hpp"
#include "codec/hex.hpp"
#include "codec/unicode.hpp"
#include "crypto/wiped.hpp"
#include "files/admission.hpp"
#include "files/output.hpp"

namespace kestrum::keys {

namespace {

// Goes with each error made by refuse(); the two writing functions use kWriteContext instead.
constexpr std::string_view kContext = "read key file";
constexpr std::string_view kWriteContext = "write key";
// 16 << 10 is 16384 bytes; a file of exactly this size is still accepted.
constexpr size_t kMaxKeyFileBytes = 16 << 10;

// Returns the bare error side, so a function can return it whatever value type its Result has.
std::unexpected<KestrumError> refuse(std::string message) {
  return fail(KestrumError::validation(kContext, std::move(message)));
}

// These deleters let each early return below release its OpenSSL objects.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Hex is a form without a role: 64 digits may be a seed or a public key, and the callers decide by
// name, neighbour and mode. OtherSecretPem covers labels such as "RSA PRIVATE KEY", which are
// recognised only to be refused with a fitting message.
enum class Held { SecretPem, EncryptedPem, OtherSecretPem, PublicPem, OtherPem, Hex, Unknown };

// A key file read: its name as messages show it, its text (wiped when dropped), the
// file's mode, and what the text holds by its form (with a PEM block's label).
struct KeyText {
  std::string shown;
  crypto::WipedBuffer<char> buffer{kMaxKeyFileBytes + 1};
  mode_t mode = 0;
  Held held = Held::Unknown;
  std::string label;
  std::string_view view() const { return {buffer.data.data(), buffer.data.size()}; }
};

// Declared ahead because read_key_text calls it before its definition.
Held held_in(std::string_view text, std::string& label);

Result<void> read_key_text(const std::string& path, KeyText& out) {
  out.shown = codec::display_name(path);
  const std::string& shown = out.shown;
  auto failure = [&](const std::string& text) { return refuse("cannot read key file " + shown + ": " + text); };
  auto file = open_regular_file(path, FinalLink::Follow);
  if (!file) return failure(file.error().text);
  // Asked of the open descriptor, not of the path, so the mode belongs to the same file as the
  // bytes read below, even if the path is replaced meanwhile.
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return failure(os_error(errno).text);
  // Callers mask this with S_IRWXG | S_IRWXO, octal 077: mode 0640 leaves 040 and counts as open
  // to others, 0600 leaves nothing.
  out.mode = st.st_mode;
  auto& data = out.buffer.data;
  // The extra byte tells a full file from one too large: 16384 bytes leave room for one more read,
  // which returns 0, while a 16385th byte trips the check below. It also keeps the requested
  // length above zero, so a result of 0 means the end of the file.
  data.resize(kMaxKeyFileBytes + 1);
  size_t size = 0;
  for (;;) {
    auto n = read_some(*file, reinterpret_cast<uint8_t*>(data.data()) + size, data.size() - size);
    if (!n) return failure(n.error().text);
    if (*n == 0) break;
    size += *n;
    if (size > kMaxKeyFileBytes) return refuse(shown + " is not a key file (larger than 16 KiB)");
  }
  data.resize(size);  // within the capacity: nothing is copied
  out.held = held_in(out.view(), out.label);
  return {};
}

// Gives a view into the same storage, so it lives no longer than `text`. Once a first character is
// found, the search for the last one cannot fail. For " ab\n" the start is 1, the last is 2 and
// the length is 2.
std::string_view trimmed(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// 64 digits are 32 bytes, the size of both an Ed25519 seed and a public key, so this test cannot
// tell them apart.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// What a key text holds, by its form alone; `label` is a PEM block's label.
Held held_in(std::string_view text, std::string& label) {
  text = trimmed(text);
  constexpr std::string_view kBegin = "-----BEGIN ";
  if (text.starts_with(kBegin)) {
    // In "-----BEGIN PUBLIC KEY-----" the prefix takes 11 characters and the closing dashes start
    // at 21, so the label is the 10 characters between. Without closing dashes the label is empty
    // and the text counts as OtherPem.
    const size_t end = text.find("-----", kBegin.size());
    label = std::string(text.substr(kBegin.size(), end == std::string_view::npos ? 0 : end - kBegin.size()));
    // The exact labels come before the ends_with test, because "PRIVATE KEY" and "ENCRYPTED
    // PRIVATE KEY" end the same way and would otherwise be taken for OtherSecretPem.
    if (label == "PRIVATE KEY") return Held::SecretPem;
    if (label == "ENCRYPTED PRIVATE KEY") return Held::EncryptedPem;
    if (label == "PUBLIC KEY") return Held::PublicPem;
    if (label.ends_with("PRIVATE KEY")) return Held::OtherSecretPem;
    return Held::OtherPem;
  }
  return is_hex64(text) ? Held::Hex : Held::Unknown;
}

// Hex is left out since its form does not say; callers that treat it as a secret test for it
// themselves.
bool is_secret(Held held) {
  return held == Held::SecretPem || held == Held::EncryptedPem || held == Held::OtherSecretPem;
}

// Derives the public key from the seed, so the id can be shown and compared without revealing the
// secret.
std::string key_id_of(const crypto::Ed25519Seed& seed) {
  crypto::Ed25519KeyPair pair(seed);
  return codec::hex_encode(pair.public_key());
}

// OpenSSL's passphrase callback: the passphrase given (`user` points to a Passphrase),
// or none, and then an encrypted key is not read.
int give_passphrase(char* buffer, int size, int, void* user) {
  // A passphrase longer than OpenSSL's buffer is a failure, not cut short, as a shortened one
  // would derive a different key. The length is returned, so no terminating zero is written.
  const auto* given = static_cast<const Passphrase*>(user);
  if (!given || !*given || (*given)->size() > static_cast<size_t>(size)) return -1;
  std::copy((*given)->begin(), (*given)->end(), buffer);
  return static_cast<int>((*given)->size());
}

// The fallback is worded to fit the caller's sentence: "holds another algorithm's key".
std::string algorithm_of(EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  return name ? name : "another algorithm's";
}

// The Ed25519 key a PEM text holds, read by `read` (PEM_read_bio_PrivateKey or
// PEM_read_bio_PUBKEY); a text it cannot read is "a damaged `what` file".
template <class Read>
Result<Pkey> ed25519_from_pem(std::string_view text, const std::string& shown, std::string_view what, Read read,
                              std::string_view unreadable = {}) {
  // The BIO reads `text` in place without a copy, so the text must outlive it; here both last for
  // the whole call.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Pkey key(bio ? read(bio.get()) : nullptr);
  // OpenSSL keeps its errors in a queue per thread; entries left behind could be blamed on a
  // later, unrelated call.
  ERR_clear_error();
  if (!key) return refuse(unreadable.empty() ? shown + " is a damaged " + std::string(what) + " file"
                                             : std::string(unreadable));
  // The PEM label names only the container, so an RSA key in PKCS#8 gets this far and is told
  // apart here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    return refuse(shown + " holds " + algorithm_of(key.get()) + " key; kestrum signs with Ed25519 keys");
  return key;
}

Result<void> seed_from_pem(std::string_view text, const std::string& shown, crypto::Ed25519Seed& seed,
                           Passphrase passphrase, bool encrypted) {
  // A key that does not decrypt is told as such: OpenSSL cannot tell a wrong passphrase
  // from damaged ciphertext.
  const std::string unreadable = encrypted ? shown + ": wrong passphrase (or a damaged key file)" : "";
  // The callback is given for unencrypted keys too; without one OpenSSL would fall back to asking
  // on the terminal. It receives the address of this function's own parameter, which outlives the
  // read.
  auto key = ed25519_from_pem(
      text, shown, "private key",
      [&](BIO* bio) { return PEM_read_bio_PrivateKey(bio, nullptr, give_passphrase, &passphrase); }, unreadable);
  if (!key) return fail(std::move(key.error()));
  // Goes in as the room in `seed` and comes back as the bytes written, so the check below also
  // catches a key of another length.
  size_t length = seed.size();
  if (EVP_PKEY_get_raw_private_key(key->get(), seed.data(), &length) != 1 || length != seed.size()) {
    ERR_clear_error();
    return refuse(shown + " is a damaged private key file");
  }
  return {};
}

// Encodes the raw key with the same function as key_id_of, so an id from a public file and one
// derived from a seed can be compared as strings.
Result<std::string> key_id_from_pem(std::string_view text, const std::string& shown) {
  auto key = ed25519_from_pem(text, shown, "public key",
                              [](BIO* bio) { return PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr); });
  if (!key) return fail(std::move(key.error()));
  crypto::Ed25519PublicKey public_key;
  size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), public_key.data(), &length) != 1 || length != public_key.size()) {
    ERR_clear_error();
    return refuse(shown + " is a damaged public key file");
  }
  return codec::hex_encode(public_key);
}

// The refusal does not quote the text, which may be most of a secret.
Result<void> seed_from_hex(std::string_view text, crypto::Ed25519Seed& seed) {
  if (!codec::hex_decode_into(trimmed(text), seed.data(), seed.size()))
    return refuse("a signing key must be 64 hex digits");
  return {};
}

// A failed stat for whatever reason counts as absent, and so does a link whose target is gone,
// because stat follows links.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Only OtherPem has a label worth naming; the other forms get the general sentence.
std::string not_a_key(const std::string& shown, Held held, const std::string& label) {
  if (held == Held::OtherPem) return shown + " is a PEM file of " + label + ", not a key";
  return shown + " is not a key file (a PEM key, or 64 hex digits)";
}

// A secret key given where its public key belongs.
std::unexpected<KestrumError> secret_given(const std::string& path) {
  // Works from the path alone, so nothing of the secret can enter the message. The .pub file is
  // suggested by name only when it is there.
  const std::string shown = codec::display_name(path);
  if (exists(path + ".pub")) return refuse(shown + " is a secret key; give " + shown + ".pub");
  return refuse(shown + " is a secret key; give its public key (NAME.pub beside it, as kestrum keygen writes it) "
                "or the key id");
}

// A public key given where the signing key belongs.
std::unexpected<KestrumError> public_given(const std::string& path) {
  const std::string shown = codec::display_name(path);
  // Dropping four characters turns "release.pub" into "release", which is suggested only if it
  // exists.
  if (path.ends_with(".pub") && exists(path.substr(0, path.size() - 4)))
    return refuse(shown + " is a public key; give " + codec::display_name(path.substr(0, path.size() - 4)));
  return refuse(shown + " is a public key; signing needs the secret key");
}

// The common path for files and for text from elsewhere. Callers refuse a public PEM first, since
// here it would only get the general "not a key file" answer. `seed` is written in the PKCS#8 and
// hex branches, and wiping it is left to the caller.
Result<KeyInfo> signing_key_in(std::string_view text, const std::string& shown, crypto::Ed25519Seed& seed,
                               Passphrase passphrase) {
  std::string label;
  const Held held = held_in(text, label);
  // Tested before OpenSSL is tried; otherwise a missing passphrase would be reported as a wrong
  // one.
  if (held == Held::EncryptedPem && !passphrase)
    return refuse(shown + " is encrypted: give its passphrase");
  if (held == Held::OtherSecretPem)
    return refuse(shown + " is in the " + label + " format; kestrum reads Ed25519 keys as PKCS#8 PEM (openssl pkey "
                  "converts one)");
  if (held == Held::SecretPem || held == Held::EncryptedPem) {
    const bool encrypted = held == Held::EncryptedPem;
    if (auto read = seed_from_pem(text, shown, seed, passphrase, encrypted); !read) return fail(std::move(read.error()));
    return KeyInfo{"secret", key_id_of(seed), encrypted ? "PKCS#8 PEM, encrypted" : "PKCS#8 PEM"};
  }
  if (held == Held::Hex) {
    if (auto read = seed_from_hex(text, seed); !read) return fail(std::move(read.error()));
    return KeyInfo{"secret", key_id_of(seed), "hex seed"};
  }
  return refuse(not_a_key(shown, held, label));
}

}  // namespace

Result<KeyInfo> read_signing_key(std::string_view path_view, crypto::Ed25519Seed& seed, Passphrase passphrase) {
  const std::string path(path_view);
  KeyText text;
  if (auto read = read_key_text(path, text); !read) return fail(std::move(read.error()));
  const Held held = text.held;
  const std::string& shown = text.shown;
  // Comes before the mode check: a public key is normally readable by others, and advice to chmod
  // it would hide the real mistake.
  if (held == Held::PublicPem || (held == Held::Hex && path.ends_with(".pub"))) return public_given(path);
  // As ssh does: a key others can read may already be someone else's.
  if ((is_secret(held) || held == Held::Hex) && (text.mode & (S_IRWXG | S_IRWXO)))
    return refuse(shown + " can be read by other users; chmod 600 it");
  // Text of an unknown form arrives here whatever its mode and is refused by signing_key_in.
  return signing_key_in(text.view(), shown, seed, passphrase);
}

// With no file there is no mode, name or neighbour to weigh, so 64 hex digits are simply taken for
// a seed.
Result<KeyInfo> signing_key_from_text(std::string_view text, std::string_view source, crypto::Ed25519Seed& seed,
                                      Passphrase passphrase) {
  const std::string shown(source);
  std::string label;
  if (held_in(text, label) == Held::PublicPem)
    return refuse(shown + " holds a public key; signing needs the secret key");
  return signing_key_in(text, shown, seed, passphrase);
}

Result<KeyInfo> read_public_key(std::string_view path_view) {
  const std::string path(path_view);
  KeyText text;
  if (auto read = read_key_text(path, text); !read) return fail(std::move(read.error()));
  const Held held = text.held;
  const std::string& shown = text.shown;
  // The PEM label is enough to refuse a secret, so it is not decoded and no passphrase is needed.
  if (is_secret(held)) return secret_given(path);
  if (held == Held::PublicPem) {
    auto key_id = key_id_from_pem(text.view(), shown);
    if (!key_id) return fail(std::move(key_id.error()));
    return KeyInfo{"public", std::move(*key_id), "SubjectPublicKeyInfo PEM"};
  }
  if (held != Held::Hex) return refuse(not_a_key(shown, held, text.label));
  // Hex is accepted in either case; lowering it gives one key one id however it was typed.
  std::string key_id = codec::ascii_lower(trimmed(text.view()));
  if (path.ends_with(".pub")) return KeyInfo{"public", std::move(key_id), "hex key id"};
  // Without the .pub name, 64 hex digits are a secret when the .pub beside them holds
  // their key id, or when only their owner may read them.
  if (exists(path + ".pub")) {
    // Treats the digits as if they were a seed, to see which key id they would have.
    crypto::Ed25519Seed seed{};
    const bool decoded = seed_from_hex(text.view(), seed).has_value();
    const std::string own_id = decoded ? key_id_of(seed) : "";
    // The derived id is public, so the seed can be wiped before the neighbour is read.
    crypto::wipe_secret(seed.data(), seed.size());
    // Goes only one level deep: the neighbour's name ends in .pub, and for such a name each form
    // returns before this point.
    auto beside = read_public_key(path + ".pub");
    // A neighbour that is unreadable or holds another key proves nothing, and the mode below
    // decides.
    if (decoded && beside && beside->key_id == own_id) return secret_given(path);
  }
  if (!(text.mode & (S_IRWXG | S_IRWXO)))
    return refuse(shown + " holds 64 hex digits that only its owner can read, as a secret key is kept; give the "
                  "public key file (NAME.pub) or the key id itself");
  return KeyInfo{"public", std::move(key_id), "hex key id"};
}

Result<KeyInfo> write_new_key(std::string_view path_view, Passphrase passphrase) {
  const std::string path(path_view), public_path = path + ".pub";
  // Both names are tested before a key is made, so a leftover .pub alone also stops the call with
  // nothing written.
  for (const auto& p : {path, public_path})
    if (lstat_path(p))
      return fail(
          KestrumError::io(kWriteContext, codec::display_name(p) + " already exists; refusing to overwrite it"));
  crypto::Ed25519Seed seed{};
  // Set up before the seed is filled, so each return below wipes it. Locals are destroyed in
  // reverse order, so the guard runs while the seed still exists.
  struct Wipe {
    crypto::Ed25519Seed& seed;
    ~Wipe() { crypto::wipe_secret(seed.data(), seed.size()); }
  } wipe{seed};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    ERR_clear_error();
    return fail(KestrumError::runtime(kWriteContext, "the system's random source failed"));
  }
  // An empty passphrase is not the same as none: none writes an unencrypted key, an empty one is
  // refused.
  if (passphrase && passphrase->empty())
    return fail(KestrumError::validation(kWriteContext, "a passphrase must not be empty"));
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  // The secret PEM is built in OpenSSL's secure-memory BIO, the public one in an ordinary memory
  // BIO.
  Bio secret(BIO_new(BIO_s_secmem())), shared(BIO_new(BIO_s_mem()));
  // Encrypted as `openssl pkey -aes-256-cbc` does: PKCS#8 with PBES2 (PBKDF2, HMAC-SHA256).
  const int written =
      !key || !secret ? 0
      : passphrase    ? PEM_write_bio_PKCS8PrivateKey(secret.get(), key.get(), EVP_aes_256_cbc(), passphrase->data(),
                                                      static_cast<int>(passphrase->size()), nullptr, nullptr)
                      : PEM_write_bio_PrivateKey(secret.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  // A null key or secret BIO has already made `written` 0, and the tests stop at the first that
  // holds, so PEM_write_bio_PUBKEY is not reached with a null pointer.
  if (written != 1 || !shared || PEM_write_bio_PUBKEY(shared.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail(KestrumError::runtime(kWriteContext, "the key could not be written as PEM"));
  }
  // The span points into the BIO's own memory; both BIOs live until the function returns, past the
  // writes that use it.
  auto bytes = [](BIO* bio) {
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio, &memory);
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(memory->data), memory->length);
  };
  // The secret goes first: if it fails, no .pub is left without its key.
  if (auto w = write_new_file(path, bytes(secret.get()), 0600, kWriteContext); !w) return fail(std::move(w.error()));
  if (auto w = write_new_file(public_path, bytes(shared.get()), 0644, kWriteContext); !w) {
    ::unlink(path.c_str());  // a secret without its public key is no key pair
    return fail(std::move(w.error()));
  }
  return KeyInfo{"secret", key_id_of(seed), passphrase ? "PKCS#8 PEM, encrypted" : "PKCS#8 PEM"};
}

Result<void> write_public_key(std::string_view path_view, std::string_view key_id) {
  const std::string path(path_view);
  // The id must decode to exactly 32 bytes, and this is settled before the path is looked at.
  auto public_key = codec::hex_decode_exact<32>(key_id);
  if (!public_key) return fail(KestrumError::validation(kWriteContext, "a key id is 64 hex digits"));
  if (lstat_path(path))
    return fail(KestrumError::io(kWriteContext, codec::display_name(path) + " already exists; refusing to overwrite it"));
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key->data(), public_key->size()));
  Bio text(BIO_new(BIO_s_mem()));
  if (!key || !text || PEM_write_bio_PUBKEY(text.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail(KestrumError::runtime(kWriteContext, "the public key could not be written as PEM"));
  }
  // The memory stays the BIO's; `text` is freed only after write_new_file has returned.
  BUF_MEM* memory = nullptr;
  BIO_get_mem_ptr(text.get(), &memory);
  return write_new_file(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(memory->data), memory->length),
                        0644, kWriteContext);
}

Result<KeyInfo> describe_key_file(std::string_view path_view, Passphrase passphrase) {
  const std::string path(path_view);
  KeyText text;
  if (auto read = read_key_text(path, text); !read) return fail(std::move(read.error()));
  if (text.held == Held::EncryptedPem && !passphrase) {
    // Its key id without its passphrase: from the public key beside it, said so.
    if (auto beside = read_public_key(path + ".pub"))
      return KeyInfo{"secret", beside->key_id, "PKCS#8 PEM, encrypted (key id from " + text.shown + ".pub)"};
    return refuse(text.shown + " is encrypted: give its passphrase to read its key id");
  }
  // Needed only because read_signing_key must put the seed somewhere; it is wiped on return and
  // just the KeyInfo leaves.
  crypto::Ed25519Seed seed{};
  struct Wipe {
    crypto::Ed25519Seed& seed;
    ~Wipe() { crypto::wipe_secret(seed.data(), seed.size()); }
  } wipe{seed};
  // Reads the file again under the signing rules, so a secret that others can read is refused here
  // as well.
  if (is_secret(text.held)) return read_signing_key(path, seed, passphrase);
  if (text.held != Held::Hex) return read_public_key(path);
  // 64 hex digits: a key id where their role says so, else a seed.
  auto public_key = read_public_key(path);
  // read_public_key turns away hex that looks like a secret, so its failure is the cue to try the
  // digits as a seed.
  if (public_key) return public_key;
  auto secret = read_signing_key(path, seed, passphrase);
  // When both readings fail, the error of the public one is returned.
  return secret ? std::move(secret) : std::move(public_key);
}

}  // namespace kestrum::keys
