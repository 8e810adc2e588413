/*
 * Classifies a signing key id by a linear search of a policy's two key lists.
 */
#include "envelope/trust.hpp"

#include <algorithm>

namespace kestrum::trust {

TrustStatus trust_status(const TrustPolicy& policy, std::string_view key_id) {
  auto listed = [&](const std::vector<std::string>& keys) {
    return std::find(keys.begin(), keys.end(), key_id) != keys.end();
  };
  // Must come first, so that a key in both lists is Revoked.
  if (listed(policy.revoked_keys)) return TrustStatus::Revoked;
  if (listed(policy.allowed_keys)) return TrustStatus::Trusted;
  return TrustStatus::Untrusted;
}

}  // namespace kestrum::trust
