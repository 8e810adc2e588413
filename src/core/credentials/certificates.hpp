// Certificates for release keys, as C2PA signers need them: a publisher's root CA (a
// self-signed Ed25519 certificate, its key kept offline by the publisher) and, issued by
// it, an end-entity certificate for a release key: KeyUsage digitalSignature, extended
// key usage emailProtection, subject and authority key identifiers, CA:false. Only the
// release key's public key is needed to certify it, so a key on a token is certified
// like a key in a file. The root never travels inside a release: validators are given it
// as their trust anchor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "error.hpp"
#include "json/fields.hpp"
#include "keys/key_file.hpp"

namespace kestrum::credentials {

// What a certificate says of itself, as it may be shown.
struct CertificateInfo {
  std::string subject;    // one line, RFC 2253
  std::string key_id;     // the certified Ed25519 public key, hex
  std::string not_after;  // RFC 3339

  static constexpr std::string_view json_name = "CertificateInfo";
  static constexpr auto json_fields() {
    return std::tuple{json::field("subject", &CertificateInfo::subject),
                      json::field("key_id", &CertificateInfo::key_id),
                      json::field("not_after", &CertificateInfo::not_after)};
  }
};

// A new root: a new key written as `key_path` (PKCS#8 PEM, mode 600, encrypted with
// `passphrase` when given, and `key_path`.pub) and its self-signed certificate written
// as `cert_path` (PEM), named `common_name` (and `organization`), valid for `days`.
// Nothing is written when any of the three files exists.
Result<CertificateInfo> write_new_root(std::string_view key_path, std::string_view cert_path,
                                       std::string_view common_name, std::string_view organization, int days,
                                       keys::Passphrase passphrase = std::nullopt);

// An end-entity certificate for the release key `key_id`, named `common_name`, issued
// by the root `root_cert_path` with its key `root_key_path` (read with `passphrase`),
// valid for `days` (never beyond the root); written to the new file `out_path` (PEM).
Result<CertificateInfo> issue_certificate(std::string_view root_cert_path, std::string_view root_key_path,
                                          keys::Passphrase passphrase, std::string_view key_id,
                                          std::string_view common_name, int days, std::string_view out_path);

}  // namespace kestrum::credentials
