// Registry values and process images: what discovery and the bootstrap read.
#include <algorithm>

#include "vorn_ipc/windows/bootstrap.hpp"
#include "vorn_ipc/windows/discovery.hpp"
#include "win32.hpp"
#include "win32_text.hpp"

namespace vorn_ipc::server_discovery::windows {

Result<RegistryValue, std::uint32_t> read_registry_value(HKEY key, std::string_view name) {
  win32::WString wide_name = win32::to_wide(name);
  std::vector<std::uint8_t> buffer(2048);
  for (;;) {
    DWORD type = 0;
    auto size = static_cast<DWORD>(buffer.size());
    LSTATUS status = RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, buffer.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // The value grew past the buffer (or was larger all along): take at
      // least what the call asked for, and never less than twice the last
      // try, so a value that keeps growing cannot keep us here for long.
      buffer.resize(std::max<std::size_t>(size, buffer.size() * 2));
      continue;
    }
    if (status != ERROR_SUCCESS) return err(static_cast<std::uint32_t>(status));
    if (type > REG_QWORD) return err(static_cast<std::uint32_t>(ERROR_BAD_FILE_TYPE));
    buffer.resize(size);
    return RegistryValue{std::move(buffer), type};
  }
}

Result<std::uint32_t, std::uint32_t> registry_u32(const RegistryValue& value) {
  if (value.value_type != REG_DWORD && value.value_type != REG_DWORD_BIG_ENDIAN)
    return err(static_cast<std::uint32_t>(ERROR_BAD_FILE_TYPE));
  if (value.data.size() != 4) return err(static_cast<std::uint32_t>(ERROR_INVALID_DATA));
  const auto& d = value.data;
  if (value.value_type == REG_DWORD)
    return std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 | std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 24;
  return std::uint32_t{d[3]} | std::uint32_t{d[2]} << 8 | std::uint32_t{d[1]} << 16 | std::uint32_t{d[0]} << 24;
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  // The process object of an ended process lives on, openable and with its
  // image, while any handle to it is open anywhere (its starter's, for
  // one); only the object's signalled state tells that the process ended.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (!process) return std::nullopt;
  if (WaitForSingleObject(process, 0) != WAIT_TIMEOUT) {
    CloseHandle(process);
    return std::nullopt;
  }
  WCHAR buffer[260];
  DWORD size = 260;
  BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
  CloseHandle(process);
  if (!ok) return std::nullopt;
  return win32::from_wide(buffer, size);
}

}  // namespace vorn_ipc::server_discovery::windows

namespace vorn_ipc::bootstrap::windows {

std::optional<std::string> read_bootstrap_pipe_name() {
  using namespace server_discovery::windows;
  HKEY key = nullptr;
  win32::WString key_name = win32::to_wide(SERVER_REGISTRY_KEY);
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key_name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  auto value = read_registry_value(key, "BootstrapPipeName");
  RegCloseKey(key);
  if (!value) return std::nullopt;
  auto type = value->value_type;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return std::nullopt;
  // Registry strings are UTF-16LE whatever the host; an odd last byte is
  // not part of any unit.
  const auto& data = value->data;
  win32::WString units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    units.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
  while (!units.empty() && units.back() == 0) units.pop_back();
  if (type == REG_MULTI_SZ) std::replace(units.begin(), units.end(), WCHAR(0), WCHAR('\n'));
  return win32::from_wide(units.data(), units.size());
}

}  // namespace vorn_ipc::bootstrap::windows
