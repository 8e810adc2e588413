// in-toto Statements (v1): the subjects an attestation is about, each named and given by
// its digests, and a predicate of a named type saying something about them. Every
// object's keys are declared in byte order, so a statement is written with sorted keys
// and no white space, the same bytes for the same content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "error.hpp"
#include "json/fields.hpp"

namespace kestrum::statement {

inline constexpr std::string_view kStatementType = "https://in-toto.io/Statement/v1";
inline constexpr std::string_view kInTotoPayloadType = "application/vnd.in-toto+json";

// The digests of an artifact this system computes, as lower-case hex. Other algorithms a
// statement names are read past: a consumer ignores what it does not know.
struct DigestSet {
  std::optional<std::string> blake3;
  std::optional<std::string> sha256;

  static constexpr std::string_view json_name = "DigestSet";
  static constexpr auto json_fields() {
    return std::tuple{json::field_omitted_when_absent("blake3", &DigestSet::blake3),
                      json::field_omitted_when_absent("sha256", &DigestSet::sha256)};
  }
};

struct ResourceDescriptor {
  std::optional<DigestSet> digest;
  std::optional<std::string> name;

  static constexpr std::string_view json_name = "ResourceDescriptor";
  static constexpr auto json_fields() {
    return std::tuple{json::field_omitted_when_absent("digest", &ResourceDescriptor::digest),
                      json::field_omitted_when_absent("name", &ResourceDescriptor::name)};
  }
};

// A statement with its predicate read (or written) as `Predicate`.
template <class Predicate>
struct Statement {
  std::string _type;
  Predicate predicate;
  std::string predicateType;
  std::vector<ResourceDescriptor> subject;

  static constexpr std::string_view json_name = "Statement";
  static constexpr auto json_fields() {
    using S = Statement;
    return std::tuple{json::field("_type", &S::_type), json::field("predicate", &S::predicate),
                      json::field("predicateType", &S::predicateType), json::field("subject", &S::subject)};
  }
};

// A statement's frame without its predicate, for statements of any predicate type.
struct StatementFrame {
  std::string _type;
  std::string predicateType;
  std::vector<ResourceDescriptor> subject;

  static constexpr std::string_view json_name = "Statement";
  static constexpr auto json_fields() {
    using S = StatementFrame;
    return std::tuple{json::field("_type", &S::_type), json::field("predicateType", &S::predicateType),
                      json::field("subject", &S::subject)};
  }
};

}  // namespace kestrum::statement
