// The macOS part of the emulation root, over the shared file helpers
// (vorn_emu/common.hpp).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vorn_emu::macos::detail {

// <root>/macos/<name>, created when missing so that it can be watched.
std::filesystem::path state_dir(const std::string& name);

// vorn_emu::replace_file for the publishing calls, which have no result:
// a failed write throws std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path& path, const std::string& contents);

// The file's JSON, none when it is missing or does not parse.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

}  // namespace vorn_emu::macos::detail
