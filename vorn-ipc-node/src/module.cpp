// The addon's only export.
#include "class_registry.hpp"
#include "library_pin.hpp"
#include "runtime_slot.hpp"

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace vorn_ipc_node;
  // Once per process, before anything of the addon can start a thread.
  static const bool pinned = pin_library();
  (void)pinned;
  auto registered = register_environment(env);
  if (registered) registered = define_recorded_classes(env, exports);
  if (!registered) {
    throw_error(env, registered.error());
    return nullptr;
  }
  return exports;
}
