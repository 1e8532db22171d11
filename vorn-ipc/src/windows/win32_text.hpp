// UTF-16 text and system error texts at the Win32 boundary.
#pragma once

#include <string>
#include <string_view>

#include "vorn_ipc/io_error.hpp"
#include "win32.hpp"

namespace vorn_ipc::win32 {

using WString = std::basic_string<WCHAR>;

// UTF-8 to UTF-16 (no terminating NUL inside; c_str() supplies it).
// Invalid UTF-8 sequences become U+FFFD.
WString to_wide(std::string_view utf8);
// UTF-16 units to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string from_wide(const WCHAR* units, std::size_t count);

// The system's description of a Win32 error code, without the line break
// that the system appends.
std::string error_text(DWORD code);
// The code as a system I/O error: that description and the code.
IoError io_error(DWORD code);

// Closes a handle when it goes out of scope.
class HandleGuard {
 public:
  explicit HandleGuard(HANDLE h) : h_(h) {}
  ~HandleGuard() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace vorn_ipc::win32
