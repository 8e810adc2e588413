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

// A file's content root and, when asked for, its SHA-256 from the same read.
struct FileDigests {
  Hash32 root{};
  std::optional<Hash32> sha256;
};

// hash_file_root, with the file's SHA-256 too when `with_sha256`: each piece read goes
// to both digests. SHA-256 is one sequential chain, so a file is then read front to
// back: on n >= 2 threads (or the default) a helper reads ahead and runs BLAKE3 while
// the calling thread runs SHA-256.
Result<FileDigests> hash_file_digests(const AdmittedFile& file, FileThreads threads, bool with_sha256,
                                      std::string_view context);

// The roots of the files at `paths`, in order, with the rules of hash_file_root under
// `context` (admission failures under theirs). With n >= 2 threads several files are
// hashed at once, and a large file on all n threads. The error is the one the first
// failing path gives, as if the files were hashed one by one.
Result<std::vector<Hash32>> hash_file_roots(std::span<const std::string_view> paths, FileThreads threads,
                                            std::string_view context);

}  // namespace kestrum
