// Helpers over the emulation root: the layout's directories, atomic file
// replacement, reading a JSON file, hashing an executable.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vorn_emu::macos::detail {

// <root>/macos/<name>, created when missing so that it can be watched.
std::filesystem::path state_dir(const std::string& name);

// Writes beside the final name, then renames over it: readers never see
// half a file.
void replace_file(const std::filesystem::path& path, const std::string& contents);

// The file's JSON, none when it is missing or does not parse.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// Lowercase hexadecimal SHA-256 of the file's bytes; empty when unreadable.
std::string sha256_file_hex(const std::filesystem::path& path);

// Names that belong to a writer's unfinished replacement.
inline bool is_temporary_name(const std::string& name) { return !name.empty() && name[0] == '.'; }

}  // namespace vorn_emu::macos::detail
