// The module's output functions: new files and folders that appear whole or not at all,
// never replacing what is there.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error.hpp"

namespace kestrum::api {

// Writes `data` as a new file at `path` with permission bits `mode` (the umask applies):
// written unnamed, flushed, then named; an existing path is refused and left alone.
Result<void> write_new_file(std::string_view path, std::span<const uint8_t> data, uint64_t mode);

// Renames `source` (a file or a folder) to `destination` only if nothing has that name.
Result<void> rename_new(std::string_view source, std::string_view destination);

// Flushes everything written to the file system that holds `folder`: the files of a
// folder that appears whole by a rename, written without a flush each, then flushed at
// once.
Result<void> sync_file_system(std::string_view folder);

}  // namespace kestrum::api
