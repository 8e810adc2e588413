// Content roots: the BLAKE3 digest of a file's complete bytes, read front to back.
#pragma once

#include <cstdint>
#include <string>

#include "error.hpp"
#include "files/admission.hpp"
#include "hash32.hpp"

namespace kestrum {

// Hashes an admitted file from its descriptor. `chunk_size` must be at least 1 and small
// enough to allocate; it does not change the root. The file is read through bounded,
// reused buffers; a file whose length changes while it is read is refused ("file
// changed size while it was read"), as its root would describe bytes it never held.
// Failures are Io errors with the context "hash file root".
Result<Hash32> hash_file_streaming_root(const AdmittedFile& file, uint64_t chunk_size);

}  // namespace kestrum
