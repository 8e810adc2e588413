// The module's credential functions: certificates for release keys (a publisher's root
// and the end-entity certificates it issues), and the release key's signatures of C2PA
// manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace kestrum::api {

// A new root key (`key_path`, and `key_path`.pub) and its self-signed certificate
// (`cert_path`); what the certificate says (JSON: subject, key_id, not_after).
Result<std::string> write_new_root_json(std::string_view key_path, std::string_view cert_path,
                                        std::string_view common_name, std::string_view organization, uint64_t days,
                                        std::optional<std::string_view> passphrase);

// An end-entity certificate for the release key `key_id`, issued by the root, written to
// `out_path`; what it says (JSON).
Result<std::string> issue_certificate_json(std::string_view root_cert_path, std::string_view root_key_path,
                                           std::string_view key_id, std::string_view common_name, uint64_t days,
                                           std::string_view out_path, std::optional<std::string_view> passphrase);

// The release key's signature of a COSE_Sign1 Sig_structure (and of nothing else).
Result<std::vector<uint8_t>> sign_cose_structure(std::string_view signing_key, std::span<const uint8_t> to_sign);

}  // namespace kestrum::api
