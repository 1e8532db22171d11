// The emulation root and the file helpers every platform emulation shares.
// Layout of the root: docs/emulation.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_emu {

// $VORN_EMU_ROOT, or /tmp/vorn-emu-<uid> when that is unset or empty.
std::filesystem::path root();

// Writes `bytes` beside `path` as .<name>.tmp-<pid>-<n> and renames it over
// `path`, so a reader sees the old file or the new one, never a part.
// Creates missing parent directories. False on any failure.
bool replace_file(const std::filesystem::path& path, std::string_view bytes);

// Names that belong to a writer's unfinished replacement.
inline bool is_temporary_name(std::string_view name) { return !name.empty() && name[0] == '.'; }

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// SHA-256 of the file's bytes as 64 lowercase hexadecimal characters.
// Digests of files that have stayed unchanged for a while are kept per
// (device, inode, size, modification time), as executables are checked on
// every exchange.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

// Lowercase hexadecimal, two digits a byte.
std::string to_hex(std::string_view bytes);

}  // namespace vorn_emu
