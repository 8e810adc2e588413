/*
 * Loads PKCS#11 modules, shares one instance per path, and names their return values for messages.
 * Module::load looks the path up in a table of weak pointers under a process-wide mutex, and
 * otherwise opens the library, fetches its function list and initialises it. The Module then owns
 * the handle, and its destructor undoes those steps. The table keeps nothing alive: a module lasts
 * as long as the shared pointers handed out.
 */
#include "keys/pkcs11/module.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "codec/debug_text.hpp"

namespace kestrum::keys::pkcs11 {

namespace {

// Allocated once and not deleted, so it stays usable while other static objects are destroyed at
// exit.
std::mutex& modules_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Modules in use, by path; a module stays loaded while any key of it is open.
std::map<std::string, std::weak_ptr<Module>>& loaded() {
  static auto* modules = new std::map<std::string, std::weak_ptr<Module>>;
  return *modules;
}

}  // namespace

Module::~Module() {
  // Must come before dlclose, as the function list points into the library. It is skipped when the
  // module was already initialised, because finalising would end it for whoever did that.
  if (finalize_) functions_->C_Finalize(nullptr);
  ::dlclose(handle_);
}

Result<std::shared_ptr<Module>> Module::load(const std::string& path, std::string_view context) {
  const std::string shown = codec::display_name(path);
  if (path.empty() || path.front() != '/')
    return fail(KestrumError::validation(context, "module-path " + shown + " must be an absolute path"));
  // Held until the return, so two threads asking for one path cannot both load and initialise it.
  std::lock_guard lock(modules_mutex());
  // An entry whose module is gone gives a null lock() and falls through to a fresh load.
  if (auto found = loaded().find(path); found != loaded().end())
    if (auto module = found->second.lock()) return module;
  // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
  // module's symbols from other libraries.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(KestrumError::validation(
        context, "cannot load PKCS#11 module " + shown + ": " + codec::display_name(why ? why : "unknown error")));
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  // Until a Module owns the handle, each failure has to close it by hand.
  if (!get_list || get_list(&functions) != CKR_OK || !functions) {
    ::dlclose(handle);
    return fail(KestrumError::validation(context, shown + " is not a PKCS#11 module (no C_GetFunctionList)"));
  }
  // No mutex callbacks are given; the flag lets the module use the system's own locking.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = functions->C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    ::dlclose(handle);
    return fail(KestrumError::validation(context,
                                         "PKCS#11 module " + shown + " failed to initialise (" + return_name(rv) + ")"));
  }
  // The constructor is private, so make_shared cannot reach it. The last argument records whether
  // this call did the initialising.
  std::shared_ptr<Module> module(new Module(handle, functions, path, rv == CKR_OK));
  loaded()[path] = module;
  return module;
}

std::string return_name(CK_RV rv) {
  switch (rv) {
// # takes the argument as written, giving "CKR_OK", while the case label expands to its number.
#define KESTRUM_CKR(name) \
  case name:              \
    return #name;
    KESTRUM_CKR(CKR_OK)
    KESTRUM_CKR(CKR_HOST_MEMORY)
    KESTRUM_CKR(CKR_SLOT_ID_INVALID)
    KESTRUM_CKR(CKR_GENERAL_ERROR)
    KESTRUM_CKR(CKR_FUNCTION_FAILED)
    KESTRUM_CKR(CKR_ARGUMENTS_BAD)
    KESTRUM_CKR(CKR_ATTRIBUTE_TYPE_INVALID)
    KESTRUM_CKR(CKR_ATTRIBUTE_VALUE_INVALID)
    KESTRUM_CKR(CKR_DEVICE_ERROR)
    KESTRUM_CKR(CKR_DEVICE_MEMORY)
    KESTRUM_CKR(CKR_DEVICE_REMOVED)
    KESTRUM_CKR(CKR_KEY_HANDLE_INVALID)
    KESTRUM_CKR(CKR_KEY_TYPE_INCONSISTENT)
    KESTRUM_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED)
    KESTRUM_CKR(CKR_MECHANISM_INVALID)
    KESTRUM_CKR(CKR_MECHANISM_PARAM_INVALID)
    KESTRUM_CKR(CKR_OBJECT_HANDLE_INVALID)
    KESTRUM_CKR(CKR_OPERATION_ACTIVE)
    KESTRUM_CKR(CKR_PIN_INCORRECT)
    KESTRUM_CKR(CKR_PIN_LEN_RANGE)
    KESTRUM_CKR(CKR_PIN_EXPIRED)
    KESTRUM_CKR(CKR_PIN_LOCKED)
    KESTRUM_CKR(CKR_SESSION_CLOSED)
    KESTRUM_CKR(CKR_SESSION_HANDLE_INVALID)
    KESTRUM_CKR(CKR_TOKEN_NOT_PRESENT)
    KESTRUM_CKR(CKR_TOKEN_NOT_RECOGNIZED)
    KESTRUM_CKR(CKR_TOKEN_WRITE_PROTECTED)
    KESTRUM_CKR(CKR_USER_NOT_LOGGED_IN)
    KESTRUM_CKR(CKR_USER_PIN_NOT_INITIALIZED)
    KESTRUM_CKR(CKR_CRYPTOKI_NOT_INITIALIZED)
#undef KESTRUM_CKR
    default: {
      // Values not listed keep their number: CKR_CANCEL gives "CKR 0x1". Sixteen hex digits, the
      // prefix and the final zero need 23 bytes.
      char text[32];
      std::snprintf(text, sizeof text, "CKR 0x%lx", static_cast<unsigned long>(rv));
      return text;
    }
  }
}

}  // namespace kestrum::keys::pkcs11
