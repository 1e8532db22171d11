/*
 * Records code signatures as small JSON files named after the SHA-256 of an executable's bytes,
 * and checks a process by hashing the executable behind /proc/<pid>/exe and looking that hash up.
 * Because the key is the content hash, a copied or renamed executable keeps its signature, while
 * any change to its bytes loses it.
 */
#include <regex>
#include <system_error>

#include "files.hpp"
#include "vorn_emu/common.hpp"
#include "vorn_emu/macos.hpp"

namespace vorn_emu::macos {

namespace {
std::filesystem::path signature_path(const std::string& hash) {
  return detail::state_dir("code-signatures") / (hash + ".json");
}
}  // namespace

void sign_executable(const std::filesystem::path& executable, const CodeSignature& signature) {
  nlohmann::json entry{{"identifier", signature.identifier},
                       {"teamIdentifier", signature.team_identifier},
                       {"anchorApple", signature.anchor_apple}};
  auto hash = vorn_emu::sha256_file(executable);
  if (!hash)
    throw std::filesystem::filesystem_error("cannot read the executable", executable,
                                            std::make_error_code(std::errc::io_error));
  // Signing the same bytes again replaces the earlier record.
  detail::replace_file(signature_path(*hash), entry.dump());
}

std::optional<PeerRequirement> parse_requirement(const std::string& text) {
  static const std::regex form(
      R"re(anchor apple generic and identifier "([^"]*)" and certificate leaf\[subject\.OU\] = "([^"]*)")re");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  return PeerRequirement{m[1].str(), m[2].str()};
}

bool process_satisfies(int pid, const PeerRequirement& requirement) {
  auto hash = vorn_emu::sha256_file("/proc/" + std::to_string(pid) + "/exe");
  if (!hash) return false;
  auto entry = detail::read_json_file(signature_path(*hash));
  if (!entry || !entry->is_object()) return false;
  // A key that is missing or not a string gives none, which never equals the requirement's
  // strings, even empty ones.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = entry->find(key);
    if (it == entry->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto anchor = entry->find("anchorApple");
  // anchorApple must be present and equal to true; any other case fails whatever the other keys
  // say.
  return anchor != entry->end() && *anchor == true && text("identifier") == requirement.identifier &&
         text("teamIdentifier") == requirement.team_identifier;
}

}  // namespace vorn_emu::macos
