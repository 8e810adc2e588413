/*
 * Adapts certificate writing, certificate issuing and COSE signing to the plain types of the
 * module's interface. Day counts are narrowed to int on the way in; on the way out certificate
 * details become JSON and a signature becomes a byte vector. Errors from the credentials layer
 * pass through unchanged.
 */
#include "api/credentials.hpp"

#include <limits>

#include "credentials/certificates.hpp"
#include "credentials/cose_signing.hpp"
#include "json/fields.hpp"

namespace kestrum::api {

namespace {

// Saturates rather than wraps: with a 32-bit int, 3000000000 days becomes 2147483647, where a bare
// cast would give a negative lifetime.
int clamped_days(uint64_t days) {
  return days > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                        : static_cast<int>(days);
}

// Shared tail of both certificate functions; it takes the Result by value so that the error can be
// moved out.
Result<std::string> written(Result<credentials::CertificateInfo> info) {
  if (!info) return fail(std::move(info.error()));
  return json::to_json(*info);
}

}  // namespace

Result<std::string> write_new_root_json(std::string_view key_path, std::string_view cert_path,
                                        std::string_view common_name, std::string_view organization, uint64_t days,
                                        std::optional<std::string_view> passphrase) {
  return written(
      credentials::write_new_root(key_path, cert_path, common_name, organization, clamped_days(days), passphrase));
}

Result<std::string> issue_certificate_json(std::string_view root_cert_path, std::string_view root_key_path,
                                           std::string_view key_id, std::string_view common_name, uint64_t days,
                                           std::string_view out_path, std::optional<std::string_view> passphrase) {
  // The passphrase stands third here but last in this function's own signature, so keep the order
  // in mind when changing either list.
  return written(credentials::issue_certificate(root_cert_path, root_key_path, passphrase, key_id, common_name,
                                                clamped_days(days), out_path));
}

Result<std::vector<uint8_t>> sign_cose_structure(std::string_view signing_key, std::span<const uint8_t> to_sign) {
  auto signature = credentials::sign_cose_structure(signing_key, to_sign);
  if (!signature) return fail(std::move(signature.error()));
  return std::vector<uint8_t>(signature->begin(), signature->end());
}

}  // namespace kestrum::api
