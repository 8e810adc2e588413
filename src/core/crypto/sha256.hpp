// SHA-256 (OpenSSL), in one call or incrementally.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "hash32.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kestrum::crypto {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);  // the same state, to go on separately
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  Hash32 finalize();

 private:
  EVP_MD_CTX* ctx_;
};

Hash32 sha256(std::span<const uint8_t> data);

}  // namespace kestrum::crypto
