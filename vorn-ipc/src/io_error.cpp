#include "vorn_ipc/io_error.hpp"

#include <asio/error.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vorn_ipc {

namespace {

#if defined(_WIN32)
// The C++ runtime on Windows knows no text for many system codes (Winsock's
// among them), so the system's own description is taken, without the line
// break it ends with; a code it has no text for reads "Unknown error", as in
// the adapters' messages. Unpaired surrogates become U+FFFD.
std::string system_text(int code) {
  WCHAR wide[512];
  DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(code), 0, wide, sizeof wide / sizeof wide[0], nullptr);
  while (units > 0 && (wide[units - 1] == L'\r' || wide[units - 1] == L'\n' || wide[units - 1] == L' ')) --units;
  if (units == 0) return "Unknown error";
  int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units), text.data(), bytes, nullptr, nullptr);
  return text;
}
#else
std::string system_text(int code) { return std::system_category().message(code); }
#endif

}  // namespace

IoError IoError::from(const std::error_code& ec) {
  // Asio reports operating-system errors in a category of its own.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::system_category())
    return from_errno(ec.value());
  return {ec.message(), std::nullopt};
}

IoError IoError::from_errno(int code) {
  return {system_text(code), code};
}

std::string IoError::text() const {
  if (!os_code) return description;
  return description + " (os error " + std::to_string(*os_code) + ")";
}

}  // namespace vorn_ipc
