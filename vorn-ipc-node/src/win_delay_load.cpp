// Windows: the addon does not link against the host. Each Node-API function
// it calls is a forwarder to the function of that name exported by the host
// process, resolved once when the library loads (after the class records).
// OpenSSL, which the host exports too, is bound through a delay-load import
// library naming "node.exe"; the hook below hands the loader the host process
// instead, so the addon also works in an executable of another name that
// embeds Node.
#if !defined(_WIN32)
#error "win_delay_load.cpp is for Windows builds only"
#endif

#include <windows.h>
// After windows.h, which it needs.
#include <delayimp.h>

#include "napi.hpp"

// X(result, name, parameters, arguments)
#define VORN_NODE_API_FUNCTIONS(X)                                                                                  \
  X(napi_status, napi_add_env_cleanup_hook, (node_api_basic_env env, napi_cleanup_hook fun, void* arg),            \
    (env, fun, arg))                                                                                               \
  X(napi_status, napi_call_function,                                                                               \
    (napi_env env, napi_value recv, napi_value func, size_t argc, const napi_value* argv, napi_value* result),     \
    (env, recv, func, argc, argv, result))                                                                         \
  X(napi_status, napi_call_threadsafe_function,                                                                    \
    (napi_threadsafe_function func, void* data, napi_threadsafe_function_call_mode is_blocking),                   \
    (func, data, is_blocking))                                                                                     \
  X(napi_status, napi_coerce_to_string, (napi_env env, napi_value value, napi_value* result), (env, value, result)) \
  X(napi_status, napi_create_array_with_length, (napi_env env, size_t length, napi_value* result),                 \
    (env, length, result))                                                                                         \
  X(napi_status, napi_create_error, (napi_env env, napi_value code, napi_value msg, napi_value* result),           \
    (env, code, msg, result))                                                                                      \
  X(napi_status, napi_create_promise, (napi_env env, napi_deferred* deferred, napi_value* promise),                \
    (env, deferred, promise))                                                                                      \
  X(napi_status, napi_create_reference,                                                                            \
    (napi_env env, napi_value value, uint32_t initial_refcount, napi_ref* result),                                 \
    (env, value, initial_refcount, result))                                                                        \
  X(napi_status, napi_create_string_latin1, (napi_env env, const char* str, size_t length, napi_value* result),    \
    (env, str, length, result))                                                                                    \
  X(napi_status, napi_create_string_utf8, (napi_env env, const char* str, size_t length, napi_value* result),      \
    (env, str, length, result))                                                                                    \
  X(napi_status, napi_create_threadsafe_function,                                                                  \
    (napi_env env, napi_value func, napi_value async_resource, napi_value async_resource_name,                     \
     size_t max_queue_size, size_t initial_thread_count, void* thread_finalize_data,                              \
     napi_finalize thread_finalize_cb, void* context, napi_threadsafe_function_call_js call_js_cb,                 \
     napi_threadsafe_function* result),                                                                            \
    (env, func, async_resource, async_resource_name, max_queue_size, initial_thread_count, thread_finalize_data,   \
     thread_finalize_cb, context, call_js_cb, result))                                                             \
  X(napi_status, napi_define_class,                                                                                \
    (napi_env env, const char* utf8name, size_t length, napi_callback constructor, void* data,                    \
     size_t property_count, const napi_property_descriptor* properties, napi_value* result),                      \
    (env, utf8name, length, constructor, data, property_count, properties, result))                               \
  X(napi_status, napi_delete_reference, (node_api_basic_env env, napi_ref ref), (env, ref))                        \
  X(napi_status, napi_fatal_exception, (napi_env env, napi_value err), (env, err))                                 \
  X(napi_status, napi_get_and_clear_last_exception, (napi_env env, napi_value* result), (env, result))             \
  X(napi_status, napi_get_array_length, (napi_env env, napi_value value, uint32_t* result), (env, value, result))  \
  X(napi_status, napi_get_cb_info,                                                                                 \
    (napi_env env, napi_callback_info cbinfo, size_t* argc, napi_value* argv, napi_value* this_arg, void** data),  \
    (env, cbinfo, argc, argv, this_arg, data))                                                                     \
  X(napi_status, napi_get_element, (napi_env env, napi_value object, uint32_t index, napi_value* result),          \
    (env, object, index, result))                                                                                  \
  X(napi_status, napi_get_global, (napi_env env, napi_value* result), (env, result))                               \
  X(napi_status, napi_get_last_error_info, (node_api_basic_env env, const napi_extended_error_info** result),      \
    (env, result))                                                                                                 \
  X(napi_status, napi_get_named_property,                                                                          \
    (napi_env env, napi_value object, const char* utf8name, napi_value* result), (env, object, utf8name, result))  \
  X(napi_status, napi_get_undefined, (napi_env env, napi_value* result), (env, result))                            \
  X(napi_status, napi_get_value_bool, (napi_env env, napi_value value, bool* result), (env, value, result))         \
  X(napi_status, napi_get_value_string_utf8,                                                                       \
    (napi_env env, napi_value value, char* buf, size_t bufsize, size_t* result), (env, value, buf, bufsize, result)) \
  X(napi_status, napi_is_array, (napi_env env, napi_value value, bool* result), (env, value, result))              \
  X(napi_status, napi_is_exception_pending, (napi_env env, bool* result), (env, result))                           \
  X(napi_status, napi_reference_unref, (napi_env env, napi_ref ref, uint32_t* result), (env, ref, result))         \
  X(napi_status, napi_reject_deferred, (napi_env env, napi_deferred deferred, napi_value rejection),               \
    (env, deferred, rejection))                                                                                    \
  X(napi_status, napi_release_threadsafe_function,                                                                 \
    (napi_threadsafe_function func, napi_threadsafe_function_release_mode mode), (func, mode))                     \
  X(napi_status, napi_resolve_deferred, (napi_env env, napi_deferred deferred, napi_value resolution),             \
    (env, deferred, resolution))                                                                                   \
  X(napi_status, napi_set_element, (napi_env env, napi_value object, uint32_t index, napi_value value),            \
    (env, object, index, value))                                                                                   \
  X(napi_status, napi_set_named_property,                                                                          \
    (napi_env env, napi_value object, const char* utf8name, napi_value value), (env, object, utf8name, value))     \
  X(napi_status, napi_throw, (napi_env env, napi_value error), (env, error))                                       \
  X(napi_status, napi_typeof, (napi_env env, napi_value value, napi_valuetype* result), (env, value, result))      \
  X(napi_status, napi_unwrap, (napi_env env, napi_value js_object, void** result), (env, js_object, result))       \
  X(napi_status, napi_wrap,                                                                                        \
    (napi_env env, napi_value js_object, void* native_object, node_api_basic_finalize finalize_cb,                \
     void* finalize_hint, napi_ref* result),                                                                       \
    (env, js_object, native_object, finalize_cb, finalize_hint, result))

namespace {

// For each listed function, declares a pointer named resolved_ plus the function's name, with the
// same parameters and the Node-API calling convention. It starts null and is only filled by
// resolve_node_api, so the forwarders below depend on that load-time step having run before any
// Node-API call.
#define VORN_DECLARE_POINTER(result, name, params, args) result(NAPI_CDECL* resolved_##name) params = nullptr;
// One expansion of the list gives one pointer per function; the same list also drives resolution
// and the forwarders, so a function added to it gets its pointer, its lookup and its forwarder
// together, with the signature written once.
VORN_NODE_API_FUNCTIONS(VORN_DECLARE_POINTER)
#undef VORN_DECLARE_POINTER

using FatalError = void(NAPI_CDECL*)(const char*, size_t, const char*, size_t);
// napi_fatal_error does not fit the list's form: it returns nothing and its forwarder must not
// return, so it gets its own pointer type and is resolved and forwarded by hand.
FatalError resolved_napi_fatal_error = nullptr;

// Shared by every lookup; the template parameter is the exact pointer type, so one helper serves
// every signature in the list.
template <class Pointer>
void resolve(HMODULE host, Pointer& pointer, const char* name) {
  // GetProcAddress gives a FARPROC, or null for a name the host does not export; the pointer is
  // then left null and the load goes on. Casting through void* converts the FARPROC to the
  // pointer's own function type in one step.
  pointer = reinterpret_cast<Pointer>(reinterpret_cast<void*>(GetProcAddress(host, name)));
}

// Runs at load, after the initialisers that record the class (201, 202).
[[gnu::constructor(203)]] void resolve_node_api() {
  // A null module name gives the handle of the process's executable, which is the host that loaded
  // the addon whatever its file name, so the lookups work in an embedding executable too.
  HMODULE host = GetModuleHandleW(nullptr);
// Each expansion becomes a resolve call that passes the pointer and the function's name turned
// into a string literal by the # operator, so the name looked up always matches the name declared.
#define VORN_RESOLVE(result, name, params, args) resolve(host, resolved_##name, #name);
  VORN_NODE_API_FUNCTIONS(VORN_RESOLVE)
#undef VORN_RESOLVE
  resolve(host, resolved_napi_fatal_error, "napi_fatal_error");
}

// The module the delay-load import library names for the host's functions.
bool names_host(const char* dll) { return dll != nullptr && lstrcmpiA(dll, "node.exe") == 0; }

// Delay-load hook for the OpenSSL imports. On the pre-load notification for the module the import
// library names, it returns the host's module handle, which the helper then uses instead of
// loading a library by that name.
FARPROC WINAPI answer_host(unsigned notification, PDelayLoadInfo info) {
  // The match is case-insensitive, so NODE.EXE and node.exe both lead to the host process.
  if (notification == dliNotePreLoadLibrary && names_host(info->szDll))
    return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
  // Null for any other notification or module leaves the delay-load helper to do its default work.
  return nullptr;
}

}  // namespace

extern "C" {

// Read by the delay-load helper before it loads a module.
PfnDliHook __pfnDliNotifyHook2 = answer_host;

// Defines a C-linkage function for each listed name, with the host's signature, that calls through
// its resolved pointer. Because these carry the real Node-API names, the rest of the addon calls
// them as if it were linked against the host.
#define VORN_FORWARD(result, name, params, args) \
  result NAPI_CDECL name params { return resolved_##name args; }
// Expands the forwarders for the whole list; a function the addon calls but the list lacks has no
// definition here.
VORN_NODE_API_FUNCTIONS(VORN_FORWARD)
#undef VORN_FORWARD

void NAPI_CDECL napi_fatal_error(const char* location, size_t location_len, const char* message,
                                 size_t message_len) {
  // Hands the location and message to the host's own napi_fatal_error, which ends the process and
  // does not return.
  resolved_napi_fatal_error(location, location_len, message, message_len);
  // Tells the compiler control never comes back, matching the no-return contract of
  // napi_fatal_error; callers rely on it, such as the fatal branch of register_environment, which
  // has no return after the call.
  __builtin_unreachable();
}

}  // extern "C"
