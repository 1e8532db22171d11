// Errors, handles, events and waits.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal.hpp"
#include "vorn_emu/common.hpp"
#include "vorn_win32_emu/emu.hpp"

namespace vorn_win32_emu {

namespace {

// Per thread, as GetLastError must be: one thread's failure must not overwrite another thread's
// code.
thread_local DWORD last_error = 0;

// Maps handle values to the objects behind them; each handle holds one reference to its object.
struct HandleTable {
  std::mutex mutex;
  // Ids start at 0x100 and step by 4, so no handle is null or INVALID_HANDLE_VALUE, and, since ids
  // only grow, a closed handle's value is not given out again.
  std::uintptr_t next = 0x100;
  std::map<std::uintptr_t, std::shared_ptr<Object>> objects;
};

// Leaked on purpose: helper threads of the emulation may still use them
// while static destructors run at exit.
HandleTable& table() {
  static auto* t = new HandleTable;
  return *t;
}

struct WaitState {
  std::mutex mutex;
  std::condition_variable cv;
};
// Leaked for the same reason as the handle table.
WaitState& waits() {
  static auto* w = new WaitState;
  return *w;
}

// How many of the next CreateEventW calls must still fail.
std::atomic<unsigned> create_event_failures{0};

// remaining counts the matching calls still to go; the action runs on the call that brings it to
// 0. For nth 2: the first call takes it to 1 and nothing runs; the second takes it to 0, runs the
// action and drops the hook.
struct CallHook {
  std::string function;
  unsigned remaining;
  std::function<void()> action;
};
std::mutex hooks_mutex;
std::vector<CallHook> hooks;

}  // namespace

void before_call(std::string_view function, unsigned nth, std::function<void()> action) {
  std::lock_guard lock(hooks_mutex);
  hooks.push_back({std::string(function), nth, std::move(action)});
}

void run_call_hooks(std::string_view function) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(hooks_mutex);
    // Every hook for this function counts down on each call; only the ones that reach 0 are taken
    // out and run.
    std::erase_if(hooks, [&](CallHook& hook) {
      if (hook.function != function || --hook.remaining > 0) return false;
      due.push_back(std::move(hook.action));
      return true;
    });
  }
  // Outside the lock: an action may set the next hook.
  for (auto& action : due) action();
}

// Replaces any count left over rather than adding to it; other function names are ignored.
void inject_failure(std::string_view function, unsigned times) {
  if (function == "CreateEventW") create_event_failures.store(times);
}

std::mutex& wait_mutex() { return waits().mutex; }
std::condition_variable& wait_cv() { return waits().cv; }

// The flag is set under the shared wait mutex so no waiter can check it and then sleep past the
// change; notify_all is needed because all events share one condition, and each woken waiter
// rechecks its own events.
void signal_event(Event& event) {
  {
    std::lock_guard lock(wait_mutex());
    event.signalled = true;
  }
  wait_cv().notify_all();
}

HANDLE add_handle(std::shared_ptr<Object> object) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto id = t.next;
  t.next += 4;
  t.objects.emplace(id, std::move(object));
  return reinterpret_cast<HANDLE>(id);
}

// Returns a shared reference, so the object stays alive for the caller even if another thread
// closes the handle meanwhile.
std::shared_ptr<Object> lookup(const void* handle) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool remove_handle(const void* handle) {
  // Declared before the lock guard, so it is destroyed after the lock is released; a Pipe's
  // destructor joins its helper threads, which can take a while.
  std::shared_ptr<Object> taken;  // destroyed outside the lock
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.objects.end()) return false;
  taken = std::move(it->second);
  t.objects.erase(it);
  return true;
}

std::size_t open_handle_count() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.objects.size();
}

std::filesystem::path win32_root() { return vorn_emu::root() / "win32"; }

// UTF-16 to UTF-8. A high surrogate followed by a low one forms a single code point: D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string to_utf8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // 1 to 4 bytes chosen by the code point's range; for example 0xE9 gives C3 A9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string to_utf8(LPCWSTR text) {
  // Null text gives an empty string; otherwise the text is read up to its NUL.
  if (!text) return {};
  return to_utf8(std::u16string(text));
}

// UTF-8 to UTF-16. A lead byte whose sequence would run past the end, or a stray continuation
// byte, gives U+FFFD and moves on by one byte; continuation bytes themselves are not checked.
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 6 && i + 1 < s.size()) {
      // For C3 A9: (0x03 << 6) | 0x29 = 0xE9.
      c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((b >> 4) == 14 && i + 2 < s.size()) {
      c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((b >> 3) == 30 && i + 3 < s.size()) {
      c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    // Above the BMP, the value is split into a surrogate pair: 0x1F600 - 0x10000 = 0xF600, giving
    // D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::filesystem::path unix_path(std::string_view p) {
  std::string s(p);
  // Only drive Z is mapped: "Z:\a\b" loses "Z:" and becomes "/a/b", while "C:\a" stays relative as
  // "C:/a".
  if (s.size() >= 3 && (s[0] == 'Z' || s[0] == 'z') && s[1] == ':' && s[2] == '\\') s.erase(0, 2);
  for (auto& c : s)
    if (c == '\\') c = '/';
  return std::filesystem::path(s);
}

}  // namespace vorn_win32_emu

using namespace vorn_win32_emu;

extern "C" {

DWORD GetLastError(void) { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

// The caller's source, language and arguments are ignored, and the text is always copied into the
// caller's buffer.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD id, DWORD, LPWSTR buffer, DWORD size, va_list*) {
  // The texts of the codes the emulation produces, as Windows words them.
  static const std::map<DWORD, const char*> texts = {
      {ERROR_SUCCESS, "The operation completed successfully."},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
      {ERROR_ACCESS_DENIED, "Access is denied."},
      {ERROR_INVALID_HANDLE, "The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
      {ERROR_INVALID_DATA, "The data is invalid."},
      {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
      {ERROR_NOT_SUPPORTED, "The request is not supported."},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
      {ERROR_BROKEN_PIPE, "The pipe has been ended."},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
      {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
      {ERROR_BAD_FILE_TYPE, "The file type being saved or retrieved has been blocked."},
      {ERROR_PIPE_BUSY, "All pipe instances are busy."},
      {ERROR_NO_DATA, "The pipe is being closed."},
      {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
      {ERROR_MORE_DATA, "More data is available."},
      {ERROR_OPERATION_ABORTED,
       "The I/O operation has been aborted because of either a thread exit or an application request."},
      {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
      {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
      {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {ERROR_NOT_FOUND, "Element not found."},
      {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
  };
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) return fail(ERROR_INVALID_PARAMETER, 0u);
  auto it = texts.find(id);
  if (it == texts.end()) return fail(ERROR_MR_MID_NOT_FOUND, 0u);
  // Windows ends system messages with CRLF; for ERROR_NOT_FOUND the 18 characters plus CRLF make
  // 20, so size must be at least 21.
  std::u16string text = to_utf16(std::string(it->second) + "\r\n");
  if (text.size() + 1 > size) return fail(ERROR_INSUFFICIENT_BUFFER, 0u);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(text.size());
}

// Closes handles of any kind, pipes included; an unknown or already-closed value gives
// ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle) {
  if (!remove_handle(handle)) return fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (name) return fail(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
  // On failure compare_exchange_weak reloads n, so concurrent callers each use up exactly one
  // injected failure, and the loop ends once the count is 0. With times 2, two calls fail and the
  // third creates an event.
  for (unsigned n = create_event_failures.load(); n > 0;) {
    if (create_event_failures.compare_exchange_weak(n, n - 1))
      return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  }
  return add_handle(std::make_shared<Event>(manual_reset != FALSE, initial_state != FALSE));
}

BOOL SetEvent(HANDLE handle) {
  // A handle of another kind, such as a pipe, fails here as invalid.
  auto event = lookup_as<Event>(handle);
  if (!event) return fail(ERROR_INVALID_HANDLE, FALSE);
  signal_event(*event);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  auto event = lookup_as<Event>(handle);
  if (!event) return fail(ERROR_INVALID_HANDLE, FALSE);
  // Clearing a flag needs no notify: no waiter is waiting for an event to become unsignalled.
  std::lock_guard lock(wait_mutex());
  event->signalled = false;
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  // Only events and processes can be waited on, and only for any one of
  // them; a process only with timeout 0, the one look the adapters take.
  if (count == 0 || count > 64 || !handles || wait_all) return fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  // With any process handle present, the call only takes a single look at each handle, in order.
  if (std::any_of(handles, handles + count, is_process_handle)) {
    if (milliseconds != 0) return fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    for (DWORD i = 0; i < count; ++i) {
      if (is_process_handle(handles[i])) {
        DWORD error = ERROR_SUCCESS;
        bool ended = process_handle_signalled(handles[i], error);
        if (error != ERROR_SUCCESS) return fail(error, WAIT_FAILED);
        if (ended) return WAIT_OBJECT_0 + i;
      } else if (DWORD one = WaitForMultipleObjects(1, &handles[i], FALSE, 0); one != WAIT_TIMEOUT) {
        return one == WAIT_OBJECT_0 ? WAIT_OBJECT_0 + i : one;
      }
    }
    return WAIT_TIMEOUT;
  }
  // All handles are resolved before waiting, and the shared references keep each event alive even
  // if its handle is closed during the wait.
  std::vector<std::shared_ptr<Event>> events;
  for (DWORD i = 0; i < count; ++i) {
    auto event = lookup_as<Event>(handles[i]);
    if (!event) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    events.push_back(std::move(event));
  }
  // Computed for INFINITE too, but only used for finite waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock lock(wait_mutex());
  for (;;) {
    for (DWORD i = 0; i < count; ++i) {
      // The lowest signalled index wins. An auto-reset event is cleared under the wait mutex by
      // the waiter that returns it, so only one waiter receives each signal.
      if (events[i]->signalled) {
        if (!events[i]->manual_reset) events[i]->signalled = false;
        return WAIT_OBJECT_0 + i;
      }
    }
    // Spurious wakeups and notifies for other events simply loop back to the check.
    if (milliseconds == INFINITE) {
      wait_cv().wait(lock);
    } else if (wait_cv().wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a signal that raced with the deadline still counts.
      for (DWORD i = 0; i < count; ++i) {
        if (events[i]->signalled) {
          if (!events[i]->manual_reset) events[i]->signalled = false;
          return WAIT_OBJECT_0 + i;
        }
      }
      // Nothing was signalled by the deadline; a zero timeout reaches here right after the first
      // check.
      return WAIT_TIMEOUT;
    }
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  // One handle is the same wait as a list of one, including the process-handle rules.
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // extern "C"
