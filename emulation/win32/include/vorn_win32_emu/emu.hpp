// The emulation's own side, outside the Win32 subset: what a server process
// (or a test playing one) does to publish into the emulation root, and
// counters that let tests see that every handle and every trust state was
// released. Layout: docs/emulation.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_win32_emu {

// <emulation root>/win32
std::filesystem::path win32_root();

// Kernel objects, keys and pipes whose handles are still open.
std::size_t open_handle_count();
// WinVerifyTrust states opened by a verify and not yet closed.
std::size_t open_trust_state_count();

// Makes the next `times` calls of a Win32 function of the emulation fail
// as the system would when out of resources. Only "CreateEventW" is
// supported.
void inject_failure(std::string_view function, unsigned times);

// Runs `action` once, at the start of the `nth` next call (from 1) of a
// Win32 function of the emulation, before the call does anything: for a
// change made at an exact point between a caller's steps. Only
// "RegOpenKeyExW" and "RegNotifyChangeKeyValue" are supported.
void before_call(std::string_view function, unsigned nth, std::function<void()> action);

// Registry keys under HKEY_CURRENT_USER, named with backslashes.
std::filesystem::path registry_key_file(std::string_view key);
// Creates the key when missing; `data` is the value's raw bytes.
bool set_registry_value(std::string_view key, std::string_view name, std::uint32_t type, std::string_view data);
bool delete_registry_value(std::string_view key, std::string_view name);
bool delete_registry_key(std::string_view key);
// REG_SZ data: UTF-16LE with its terminating NUL.
std::string reg_sz(std::string_view utf8);

// The Unix-domain socket that serves the pipe \\.\pipe\<name>.
std::filesystem::path pipe_socket_path(std::string_view name);

// Records the file (by the SHA-256 of its current bytes) as signed by
// `signer` with the given status ("valid", "untrusted_root", "expired",
// "tampered"); without a signer the entry has none.
bool record_signature(const std::filesystem::path& file, std::optional<std::string_view> signer,
                      std::string_view status = "valid");

}  // namespace vorn_win32_emu
