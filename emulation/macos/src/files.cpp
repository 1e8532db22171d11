/*
 * Maps the macOS emulation onto a macos subdirectory of the shared root and adapts the shared
 * helpers: state directories are made on demand, writes throw on failure, and reads turn missing
 * or malformed JSON into none.
 */
#include "files.hpp"

#include <system_error>

#include "vorn_emu/common.hpp"
#include "vorn_emu/macos.hpp"

namespace vorn_emu::macos {

std::filesystem::path root() { return vorn_emu::root() / "macos"; }

namespace detail {

std::filesystem::path state_dir(const std::string& name) {
  auto dir = root() / name;
  std::error_code ec;
  // The error is dropped and the path is returned either way.
  std::filesystem::create_directories(dir, ec);
  return dir;
}

void replace_file(const std::filesystem::path& path, const std::string& contents) {
  if (!vorn_emu::replace_file(path, contents))
    throw std::filesystem::filesystem_error("write failed", path, std::make_error_code(std::errc::io_error));
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  auto text = vorn_emu::read_file(path);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace detail
}  // namespace vorn_emu::macos
