/*
 * Each function here forwards to its namesake in the enclosing namespace, fixing the context that
 * its errors carry.
 */
#include "api/output.hpp"

#include "codec/debug_text.hpp"
#include "files/output.hpp"

namespace kestrum::api {

namespace {

constexpr std::string_view kWriteContext = "write new file";
constexpr std::string_view kRenameContext = "rename new";

}  // namespace

Result<void> write_new_file(std::string_view path, std::span<const uint8_t> data, uint64_t mode) {
  // Tested at 64 bits, before the cast: with a 32-bit mode_t, 2^32 + 0644 would otherwise narrow
  // to 0644 and pass.
  if (mode > 07777) return fail(KestrumError::validation(kWriteContext, "mode must be permission bits (at most 0o7777)"));
  return kestrum::write_new_file(path, data, static_cast<mode_t>(mode), kWriteContext);
}

Result<void> rename_new(std::string_view source, std::string_view destination) {
  return kestrum::rename_new(source, destination, kRenameContext);
}

Result<void> sync_file_system(std::string_view folder) {
  const std::string path(folder);
  // The qualifier matters: a bare sync_file_system would name this function itself. The error that
  // comes back is turned into an io error naming the folder.
  if (auto synced = kestrum::sync_file_system(path); !synced)
    return fail(KestrumError::io("flush file system", "cannot flush " + codec::display_name(path) + ": " +
                                                          synced.error().text));
  return {};
}

}  // namespace kestrum::api
