// PKCS#11 URIs as a signing key is named on a token: what is read from them, and what
// is refused (a PIN inside the URI above all).
#include <gtest/gtest.h>

#include <string>

#include "keys/pkcs11/uri.hpp"

namespace kestrum {
namespace {

using keys::pkcs11::parse_token_uri;

TEST(TokenUri, ReadsPathAndQueryAttributes) {
  auto uri = parse_token_uri(
      "pkcs11:token=Pub%20lisher;object=release-key;id=%01%02;slot-id=7;type=private"
      "?module-path=/usr/lib/softhsm/libsofthsm2.so&pin-source=file:/run/pin");
  ASSERT_TRUE(uri) << uri.error().display();
  EXPECT_EQ(uri->token, "Pub lisher");
  EXPECT_EQ(uri->object, "release-key");
  EXPECT_EQ(uri->id, std::string("\x01\x02"));
  EXPECT_EQ(uri->slot_id, 7u);
  EXPECT_EQ(uri->module_path, "/usr/lib/softhsm/libsofthsm2.so");
  EXPECT_EQ(uri->pin_source, "file:/run/pin");
  // Written by hand, a module path often follows as a path attribute, and the scheme in
  // capitals.
  auto loose = parse_token_uri("PKCS11:object=k;module-path=/m.so;");
  ASSERT_TRUE(loose) << loose.error().display();
  EXPECT_EQ(loose->module_path, "/m.so");
  EXPECT_FALSE(loose->token);
}

TEST(TokenUri, RefusesWhatNamesNoKeyOrCarriesASecret) {
  struct Case {
    const char* uri;
    const char* says;
  };
  const Case cases[] = {
      {"pkcs11:token=t;object=k?pin-value=1234", "a PIN is never given in the URI"},
      {"pkcs11:token=t", "name the key: object=LABEL"},
      {"pkcs11:", "name the key"},
      {"pkcs11:object=k;object=j", "object is given twice"},
      {"pkcs11:object=k;colour=red", "unknown attribute"},
      {"pkcs11:object=k;token", "has no value"},
      {"pkcs11:object=k%2", "bad percent-encoding"},
      {"pkcs11:object=k%zz", "bad percent-encoding"},
      {"pkcs11:object=k;type=public", "names no signing key"},
      {"pkcs11:object=k;slot-id=x", "slot-id must be a number"},
      {"pkcs11:object=k;module-path=", "module-path is empty"},
      {"file:/k.pem", "not a PKCS#11 URI"},
  };
  for (const auto& c : cases) {
    auto uri = parse_token_uri(c.uri);
    ASSERT_FALSE(uri) << c.uri;
    EXPECT_NE(uri.error().display().find(c.says), std::string::npos) << c.uri << " -> " << uri.error().display();
    EXPECT_EQ(uri.error().display().find("1234"), std::string::npos) << "a PIN is shown: " << uri.error().display();
  }
}

}  // namespace
}  // namespace kestrum
