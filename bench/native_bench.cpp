// Native measurements for the benchmark table, in one run.
//
// "row" lines are complete rows (name, ours, anchor name, anchor, unit): Ed25519
// attestation throughput against libsodium signing and OpenSSL verification called
// directly. "time" lines (name, best seconds, the input written to a file) are JSON
// timings whose Python anchors bench.py measures on the same input.
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <fstream>
#include <random>

#include "envelope/capture_input.hpp"
#include "codec/hex.hpp"
#include "envelope/attestation.hpp"
#include "envelope/models.hpp"
#include "json/fields.hpp"

namespace {

double best_ops_per_second(const std::function<void()>& op, int per_round = 2000, int rounds = 7) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) op();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, per_round / seconds);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrum;
  if (sodium_init() < 0) return 1;
  std::vector<uint8_t> seed(32), payload(1024);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 13 + 1);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  const std::string seed_hex = codec::hex_encode(seed);

  auto attestation = *envelope::make_attestation("bench", seed_hex, "2026-01-01T00:00:00Z", payload);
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
  auto public_key = *codec::hex_decode(attestation.key_id);
  auto signature = *codec::hex_decode(attestation.signature);
  double openssl_verify = best_ops_per_second([&] {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    sink = EVP_DigestVerify(ctx, signature.data(), signature.size(), payload.data(), payload.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
  });
  std::printf("row\tmake_attestation, 1 KiB payload\t%.0f\tlibsodium seed_keypair+sign_detached\t%.0f\tops/s\n",
              ours_sign, sodium_sign);
  std::printf("row\tverify_attestation, 1 KiB payload\t%.0f\tOpenSSL EVP_DigestVerify\t%.0f\tops/s\n", ours_verify,
              openssl_verify);

  // A 10 MB byte payload as a JSON array of numbers, written and read back.
  envelope::CapturedSegment segment{"s", std::vector<uint8_t>(10'000'000)};
  std::mt19937_64 rng(42);
  for (auto& b : segment.payload) b = static_cast<uint8_t>(rng());
  std::string doc;
  double write_seconds = 1e9, read_seconds = 1e9;
  for (int r = 0; r < 5; ++r) {
    auto start = std::chrono::steady_clock::now();
    doc = json::to_json(segment);
    write_seconds =
        std::min(write_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    auto back = json::from_json<envelope::CapturedSegment>("bench", doc);
    read_seconds =
        std::min(read_seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    sink = back.has_value() && back->payload == segment.payload;
  }
  std::string path = argc > 1 ? argv[1] : "bytes.json";
  std::ofstream(path) << doc;
  std::printf("time\tjson_write_bytes\t%.6f\t%s\n", write_seconds, path.c_str());
  std::printf("time\tjson_read_bytes\t%.6f\t%s\n", read_seconds, path.c_str());

  // Writing one record (a publish envelope) to canonical JSON, per call.
  if (argc > 2) {
    std::ifstream in(argv[2]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto envelope = json::from_json<envelope::PublishEnvelope>("bench", text);
    if (!envelope) return 1;
    const int per_round = 100000;
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < per_round; ++i) sink = json::to_json(*envelope).size() > 0;
      best =
          std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / per_round);
    }
    std::printf("time\tjson_write_record\t%.9f\t%s\n", best, argv[2]);
  }
  return sink ? 0 : 0;
}
