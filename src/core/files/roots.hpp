// Content roots: the BLAKE3 digest of a file's complete bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "files/admission.hpp"
#include "hash32.hpp"

namespace kestrum {

// How many threads hash one file (the calling thread among them):
// - absent: the calling thread hashes while, for large files, a helper reads ahead;
// - 0 or 1: the calling thread alone reads and hashes;
// - n >= 2: up to n threads each read and hash blocks of the file (no mapping, one
//   bounded buffer per thread), joined in order into the same root.
using FileThreads = std::optional<uint64_t>;

// Hashes an admitted file from its descriptor, reading it through bounded buffers. A
// file whose length changes while it is read is refused ("file changed size while it
// was read"), as its root would describe bytes it never held. The caller's stop check
// is asked between pieces. Failures are Io errors under `context`.
Result<Hash32> hash_file_root(const AdmittedFile& file, FileThreads threads, std::string_view context);

// The roots of the files at `paths`, in order, with the rules of hash_file_root under
// `context` (admission failures under theirs). With n >= 2 threads several files are
// hashed at once, and a large file on all n threads. The error is the one the first
// failing path gives, as if the files were hashed one by one.
Result<std::vector<Hash32>> hash_file_roots(std::span<const std::string_view> paths, FileThreads threads,
                                            std::string_view context);

}  // namespace kestrum
