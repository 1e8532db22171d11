// Shared pieces of the emulation: the handle table, kernel events and the
// one lock and condition that all waits use.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vorn_win32_emu/windows.h"

namespace vorn_win32_emu {

struct Object {
  virtual ~Object() = default;
};

// A kernel event. `signalled` is guarded by wait_mutex().
struct Event : Object {
  explicit Event(bool manual, bool initial) : manual_reset(manual), signalled(initial) {}
  const bool manual_reset;
  bool signalled;
};

std::mutex& wait_mutex();
std::condition_variable& wait_cv();
void signal_event(Event& event);

HANDLE add_handle(std::shared_ptr<Object> object);
std::shared_ptr<Object> lookup(const void* handle);
template <class T>
std::shared_ptr<T> lookup_as(const void* handle) {
  return std::dynamic_pointer_cast<T>(lookup(handle));
}
// Removes the handle; false when it was not open.
bool remove_handle(const void* handle);

// Process handles in waits: whether the process has ended. A handle opened
// without SYNCHRONIZE cannot be waited on (error ERROR_ACCESS_DENIED).
bool is_process_handle(const void* handle);
bool process_handle_signalled(const void* handle, DWORD& error);

// Runs the actions that before_call() set for this call of `function`.
void run_call_hooks(std::string_view function);

// Sets the thread's last error and returns `result`, for one-line failures.
template <class R>
R fail(DWORD code, R result) {
  SetLastError(code);
  return result;
}

std::string to_utf8(LPCWSTR text);
std::string to_utf8(const std::u16string& text);
std::u16string to_utf16(std::string_view utf8);
// "Z:\a\b" (the Unix root as Wine shows it) to "/a/b"; other paths have
// their backslashes turned into slashes.
std::filesystem::path unix_path(std::string_view windows_path);

}  // namespace vorn_win32_emu
