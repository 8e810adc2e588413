/*
 * Loads a signing seed from a JSON key file, holding both the raw text and the decoded numbers in
 * wiped buffers. The size is bounded before and during reading, then the text is checked as UTF-8,
 * parsed, and its two halves compared. I/O, size and encoding problems become io errors, bad JSON
 * a serialization error, and a wrong count or mismatched key a validation error.
 */
#include "proof_log/solana/keypair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "codec/utf8.hpp"
#include "crypto/wiped.hpp"
#include "files/admission.hpp"
#include "json/fields.hpp"

namespace kestrum::proof_log {

namespace {

constexpr std::string_view kContext = "public rpc proof log adaptor";

using crypto::WipedBuffer;

}  // namespace

// `seed` is filled before the public key check, so a caller may use it only on success.
Result<void> read_solana_keypair_file(const std::string& path, crypto::Ed25519Seed& seed) {
  const std::string quoted = "'" + path + "'";
  auto read_failure = [&](std::string text) {
    return fail(KestrumError::io(kContext, "failed to read solana keypair file " + quoted + ": " + text));
  };
  auto file = open_regular_file(path, FinalLink::Follow);
  if (!file) return read_failure(std::move(file.error().text));
  struct stat st;
  // Asks the open descriptor, not the path, so the size belongs to the very file read below.
  if (::fstat(file->fd(), &st) != 0) return read_failure(os_error(errno).text);
  if (static_cast<uint64_t>(st.st_size) > kMaxKeypairFileBytes)
    return read_failure("file is larger than " + std::to_string(kMaxKeypairFileBytes) + " bytes");
  // One byte more than the limit tells a file that grew past it since fstat.
  WipedBuffer<char> text(kMaxKeypairFileBytes + 1);
  text.data.resize(kMaxKeypairFileBytes + 1);
  size_t size = 0;
  for (;;) {
    auto n = read_some(*file, reinterpret_cast<uint8_t*>(text.data.data()) + size, text.data.size() - size);
    if (!n) return read_failure(std::move(n.error().text));
    if (*n == 0) break;
    size += *n;
    // Past this check at least one byte of room remains, so a read of 0 means end of file, not a
    // full buffer.
    if (size > kMaxKeypairFileBytes)
      return read_failure("file is larger than " + std::to_string(kMaxKeypairFileBytes) + " bytes");
  }
  std::string_view content(text.data.data(), size);
  if (!codec::is_valid_utf8(content)) return read_failure("stream did not contain valid UTF-8");

  // Every number takes at least two characters ("0,"), so this capacity is never exceeded.
  WipedBuffer<uint8_t> bytes(size / 2 + 1);
  // For example, 64 single-digit numbers without spaces take 129 characters, giving a capacity of
  // 65.
  if (auto parsed = json::parse_into(content, bytes.data); !parsed)
    return fail(KestrumError::serialization(kContext,
                                            "failed to parse solana keypair file " + quoted + ": " + parsed.error()));
  if (bytes.data.size() != 64) return fail(KestrumError::validation(kContext, "Solana keypair JSON must contain 64 bytes"));
  std::copy(bytes.data.begin(), bytes.data.begin() + 32, seed.begin());
  crypto::Ed25519KeyPair pair(seed);
  // Derives the public key from the first 32 bytes and compares it with the last 32, catching
  // halves from different keys.
  if (!std::equal(pair.public_key().begin(), pair.public_key().end(), bytes.data.begin() + 32))
    return fail(KestrumError::validation(kContext, "Solana keypair public key does not match secret key"));
  return {};
}

}  // namespace kestrum::proof_log
