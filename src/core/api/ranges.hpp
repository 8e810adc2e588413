// The module's verified-range functions: Bao outboards of files, range proof packages
// ("bao_outboard_v1") cut from a file and its outboard, and their verification against
// the range's bytes alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "hash32.hpp"

namespace kestrum::api {

// Writes the outboard of the file at `path` to a new file at `outboard_path` (never
// overwriting; removed again when the call fails) and returns the root, which is the
// file's content root.
Result<Hash32> bao_outboard_file(std::string_view path, std::string_view outboard_path,
                                 std::optional<uint64_t> num_threads);

// The range proof package of [start, end) of the file at `path`, which the descriptor
// describes; `outboard_path` names its outboard (computed for the call when absent).
Result<std::string> bao_range_proof_package_json(std::string_view content_descriptor_json, std::string_view path,
                                                 uint64_t start, uint64_t end,
                                                 std::optional<std::string_view> outboard_path,
                                                 std::optional<uint64_t> num_threads);

// What a range proof of [start, end) of an artifact of `byte_length` bytes reads
// (RangeReads JSON: the artifact's run and the outboard's spans).
Result<std::string> bao_range_reads_json(uint64_t byte_length, uint64_t start, uint64_t end);

// The range proof package of [start, end) of the artifact the descriptor describes, from
// the bytes bao_range_reads_json named: `input` its run of the artifact, and
// `outboard_parents` its outboard spans one after the other (fetched elsewhere: ranged
// reads of objects in a bucket).
Result<std::string> bao_range_proof_package_from_reads_json(std::string_view content_descriptor_json, uint64_t start,
                                                            uint64_t end, std::span<const uint8_t> input,
                                                            std::span<const uint8_t> outboard_parents);

// The range's bytes, once the package proves them.
Result<std::vector<uint8_t>> verify_bao_range_proof_package_json(std::string_view range_proof_package_json,
                                                                 std::span<const uint8_t> range_bytes);

}  // namespace kestrum::api
