// Processes (their image from /proc/<pid>/exe, shown as Wine shows Unix
// paths) and file attributes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.hpp"

namespace vorn_win32_emu {
namespace {
struct Process : Object {
  explicit Process(DWORD p) : pid(p) {}
  DWORD pid;
};
}  // namespace
}  // namespace vorn_win32_emu

using namespace vorn_win32_emu;

extern "C" {

HANDLE OpenProcess(DWORD, BOOL, DWORD pid) {
  if (pid == 0 || access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
    return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  return add_handle(std::make_shared<Process>(pid));
}

BOOL QueryFullProcessImageNameW(HANDLE handle, DWORD flags, LPWSTR name, PDWORD size) {
  auto process = lookup_as<Process>(handle);
  if (!process) return fail(ERROR_INVALID_HANDLE, FALSE);
  if (flags != 0 || !name || !size) return fail(ERROR_INVALID_PARAMETER, FALSE);
  char target[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(process->pid) + "/exe").c_str(), target, sizeof target);
  if (n < 0 || n == static_cast<ssize_t>(sizeof target))
    return fail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE, FALSE);
  std::string path(target, static_cast<std::size_t>(n));
  for (auto& c : path)
    if (c == '/') c = '\\';
  std::u16string wide = to_utf16("Z:" + path);
  if (wide.size() + 1 > *size) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
  struct stat st {};
  if (!name || stat(unix_path(to_utf8(name)).c_str(), &st) != 0) return fail(ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
  return S_ISDIR(st.st_mode) ? 0x10u : 0x80u;  // FILE_ATTRIBUTE_DIRECTORY or _NORMAL
}

}  // extern "C"
