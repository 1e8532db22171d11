#include "library_pin.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vorn_ipc_node {

namespace {
// An address inside this library, to find the library by.
void anchor() {}
}  // namespace

bool pin_library() noexcept {
#if defined(_WIN32)
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&anchor)), &module) != 0;
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr) return false;
  // RTLD_NOLOAD finds the copy already loaded under that name instead of
  // loading another; RTLD_NODELETE makes every later dlclose leave it. The
  // handle is never closed: it is the process's own hold on the library.
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
#endif
}

}  // namespace vorn_ipc_node
