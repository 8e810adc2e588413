// The core's single error type and the Result alias every fallible operation returns.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

enum class ErrorKind { Validation, ValidationList, Io, Serialization, Runtime };

class KestrumError {
 public:
  static KestrumError validation(std::string_view context, std::string message) {
    return KestrumError(ErrorKind::Validation, context, {std::move(message)});
  }
  // `messages` must hold at least one message.
  static KestrumError validation_list(std::string_view context, std::vector<std::string> messages) {
    return KestrumError(ErrorKind::ValidationList, context, std::move(messages));
  }
  static KestrumError io(std::string_view context, std::string message) {
    return KestrumError(ErrorKind::Io, context, {std::move(message)});
  }
  static KestrumError serialization(std::string_view context, std::string message) {
    return KestrumError(ErrorKind::Serialization, context, {std::move(message)});
  }
  static KestrumError runtime(std::string_view context, std::string message) {
    return KestrumError(ErrorKind::Runtime, context, {std::move(message)});
  }

  // A named fact the caller needs to act on the failure (the signature of a
  // transaction that was sent, say); the binding shows each as an exception attribute.
  KestrumError&& with_detail(std::string_view name, std::string value) && {
    details_.emplace_back(name, std::move(value));
    return std::move(*this);
  }
  const std::vector<std::pair<std::string_view, std::string>>& details() const { return details_; }

  ErrorKind kind() const { return kind_; }
  std::string_view context() const { return context_; }
  // One message for every kind but ValidationList, which may hold several.
  const std::vector<std::string>& messages() const { return messages_; }

  // "context: message", list messages joined with "; ".
  std::string display() const { return std::string(context_) + ": " + joined_messages(); }

  // The same failure about the file or value `subject` (as a message shows it): each
  // message begins with it, for failures whose own text does not say what they are about
  // ("failed to stat path: ...").
  KestrumError about(std::string_view subject) && {
    for (auto& message : messages_) message = std::string(subject) + ": " + message;
    return std::move(*this);
  }

  // The same failure as a Runtime error with the same display text, for operations
  // that report every failure alike (RuntimeError in Python).
  KestrumError as_runtime() && {
    KestrumError out(ErrorKind::Runtime, context_, {joined_messages()});
    out.details_ = std::move(details_);
    return out;
  }

 private:
  std::string joined_messages() const {
    std::string out;
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (i) out += "; ";
      out += messages_[i];
    }
    return out;
  }

  KestrumError(ErrorKind kind, std::string_view context, std::vector<std::string> messages)
      : kind_(kind), context_(context), messages_(std::move(messages)) {}

  ErrorKind kind_;
  std::string_view context_;  // always a static text
  std::vector<std::string> messages_;
  std::vector<std::pair<std::string_view, std::string>> details_;  // names are static texts
};

template <typename T>
using Result = std::expected<T, KestrumError>;

// Every failure of `result` as a Runtime error with the same text.
template <typename T>
Result<T> failures_as_runtime(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()).as_runtime());
  return result;
}

inline std::unexpected<KestrumError> fail(KestrumError error) {
  return std::unexpected(std::move(error));
}

// A fault that cannot happen unless the core itself is broken; the binding layer turns
// it into the panic exception.
struct InvariantFailure {
  std::string message;
};
[[noreturn]] inline void invariant_failure(std::string message) {
  throw InvariantFailure{std::move(message)};
}

}  // namespace kestrum
