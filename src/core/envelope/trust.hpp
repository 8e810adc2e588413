// Which signing keys a verifier accepts.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace kestrum::trust {

struct TrustDecision {
  std::string action;
  std::string key_id;
  std::string reason;
  std::string effective_at;

  static constexpr std::string_view json_name = "TrustDecision";
  static constexpr auto json_fields() {
    return std::tuple{json::field("action", &TrustDecision::action), json::field("key_id", &TrustDecision::key_id),
                      json::field("reason", &TrustDecision::reason),
                      json::field("effective_at", &TrustDecision::effective_at)};
  }
};

// Key ids are compared byte for byte; order and repeats in the lists do not matter. The
// audit log is carried for the owner's records and never consulted.
struct TrustPolicy {
  std::vector<std::string> allowed_keys;
  std::vector<std::string> revoked_keys;
  std::vector<TrustDecision> audit_log;

  static constexpr std::string_view json_name = "TrustPolicy";
  static constexpr auto json_fields() {
    return std::tuple{json::field("allowed_keys", &TrustPolicy::allowed_keys),
                      json::field("revoked_keys", &TrustPolicy::revoked_keys),
                      json::field("audit_log", &TrustPolicy::audit_log)};
  }
};

enum class TrustStatus { Trusted, Revoked, Untrusted };

// Revoked wins over allowed; an empty allow list trusts nobody.
TrustStatus trust_status(const TrustPolicy& policy, std::string_view key_id);

}  // namespace kestrum::trust
