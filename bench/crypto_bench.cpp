// Ed25519 attestation throughput against libsodium signing and OpenSSL verification
// called directly, in one run. Prints one line per row: name, ours, anchor name, anchor,
// unit (operations per second).
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "codec/hex.hpp"
#include "envelope/attestation.hpp"

namespace {

double best_ops_per_second(const std::function<void()>& op, int per_round = 2000, int rounds = 7) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    // The indirect call through std::function is part of each figure, ours and the anchor's alike.
    for (int i = 0; i < per_round; ++i) op();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, per_round / seconds);
  }
  return best;
}

}  // namespace

int main() {
  using namespace kestrum;
  // sodium_init returns 1 when the library is already initialised, so a negative value alone means
  // failure.
  if (sodium_init() < 0) return 1;
  std::vector<uint8_t> seed(32), payload(1024);
  // Fixed inputs keep runs comparable. The cast wraps modulo 256: byte 31 is 31 * 13 + 1 = 404,
  // stored as 148.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 13 + 1);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  const std::string seed_hex = codec::hex_encode(seed);

  // Signed once outside the timing; both verification rows check this one signature over the same
  // payload.
  auto attestation = *envelope::make_attestation("bench", seed_hex, "2026-01-01T00:00:00Z", payload);
  // Writes to a volatile must be carried out, so the results count as used.
  volatile bool sink = false;

  double ours_sign = best_ops_per_second([&] {
    auto a = envelope::make_attestation("bench", seed_hex, "2026-01-01T00:00:00Z", payload);
    sink = a.has_value();
  });
  // The same work with libsodium directly: expand the seed, then sign.
  double sodium_sign = best_ops_per_second([&] {
    uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    crypto_sign_detached(sig, nullptr, payload.data(), payload.size(), sk);
    sink = sig[0] != 0;
  });
  double ours_verify = best_ops_per_second([&] { sink = envelope::verify_attestation(attestation, payload); });
  // Hex decoding stays outside the timed lambda, so the OpenSSL figure contains none of it.
  auto public_key = *codec::hex_decode(attestation.key_id);
  auto signature = *codec::hex_decode(attestation.signature);
  double openssl_verify = best_ops_per_second([&] {
    // Key and context are created and freed per call, so their setup cost counts in the anchor.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    sink = EVP_DigestVerify(ctx, signature.data(), signature.size(), payload.data(), payload.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
  });
  std::printf("make_attestation, 1 KiB payload\t%.0f\tlibsodium seed_keypair+sign_detached\t%.0f\tops/s\n", ours_sign,
              sodium_sign);
  std::printf("verify_attestation, 1 KiB payload\t%.0f\tOpenSSL EVP_DigestVerify\t%.0f\tops/s\n", ours_verify,
              openssl_verify);
  return sink ? 0 : 0;
}
