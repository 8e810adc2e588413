/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or over a context that
 * Sha256 owns from constructor to destructor. Both ways use one shared algorithm object, and
 * OpenSSL failures go to invariant_failure.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "error.hpp"

namespace kestrum::crypto {

namespace {

// Fetched once: looking the algorithm up costs more than hashing a short input.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) invariant_failure("OpenSSL provides no SHA-256");
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1) invariant_failure("SHA-256 initialisation failed");
}

// Copying duplicates the running state into a new context, so each object frees its own.
Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) invariant_failure("SHA-256 copy failed");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::update(const void* data, size_t size) {
  if (size && EVP_DigestUpdate(ctx_, data, size) != 1) invariant_failure("SHA-256 update failed");
}

// Ends the context: no update may follow. To get a digest midway, finalize a copy.
Hash32 Sha256::finalize() {
  Hash32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) invariant_failure("SHA-256 final failed");
  return out;
}

Hash32 sha256(std::span<const uint8_t> data) {
  Hash32 out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr) != 1)
    invariant_failure("SHA-256 failed");
  return out;
}

}  // namespace kestrum::crypto
