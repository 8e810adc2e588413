// Content roots: the BLAKE3 digest of a file's complete bytes, read front to back.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include "files/admission.hpp"
#include "hash32.hpp"

namespace kestrum {

// Hashes the file at `path` (opened without following a final symbolic link).
// `chunk_size` must be at least 1 and small enough to allocate; it does not change the
// root. The file is read through one reused buffer of bounded size.
// Failures are Io errors with the context "hash file root".
Result<Hash32> hash_file_streaming_root(const std::string& path, uint64_t chunk_size);

}  // namespace kestrum
