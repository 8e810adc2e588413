// The Bao outboard of a file: its length and every parent node of its BLAKE3 tree in
// pre-order, computed from bounded buffers (one 1 MiB block per thread), on several
// threads when asked, and written where each node belongs in the output.
#pragma once

#include "files/admission.hpp"
#include "files/roots.hpp"
#include "hash32.hpp"

namespace kestrum::bao {

// Writes the outboard of `file` to `out_fd` (offsets 0 to outboard_len) and returns the
// root, which is the file's content root. `threads` as for file roots: absent, this
// thread hashes while a helper reads the next blocks; n, n threads each read and hash
// blocks. The caller's stop check is asked between blocks; a file whose size changes
// is refused.
OsResult<Hash32> write_outboard(const AdmittedFile& file, int out_fd, FileThreads threads);

}  // namespace kestrum::bao
