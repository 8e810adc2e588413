// A PKCS#11 module loaded at run time (dlopen): the core has no link-time tie to any
// module, and works where none is installed. A module is loaded and initialised once per
// process, and finalised and unloaded when its last user lets it go.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "keys/pkcs11/pkcs11.h"

namespace kestrum::keys::pkcs11 {

class Module {
 public:
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const CK_FUNCTION_LIST& functions() const { return *functions_; }
  const std::string& path() const { return path_; }

  // The module at `path` (absolute), loaded once and shared; context `context`.
  static Result<std::shared_ptr<Module>> load(const std::string& path, std::string_view context);

 private:
  Module(void* handle, CK_FUNCTION_LIST* functions, std::string path, bool finalize)
      : handle_(handle), functions_(functions), path_(std::move(path)), finalize_(finalize) {}
  void* handle_;
  CK_FUNCTION_LIST* functions_;
  std::string path_;
  bool finalize_;  // initialised by us (not by someone else in this process)
};

// The name of a PKCS#11 return value, as messages show it ("CKR_PIN_INCORRECT").
std::string return_name(CK_RV rv);

}  // namespace kestrum::keys::pkcs11
