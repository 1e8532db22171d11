#include <algorithm>

#include "files.hpp"
#include "vorn_emu/macos.hpp"
#include "watch.hpp"

namespace vorn_emu::macos {

namespace {

constexpr const char* DIR_NAME = "defaults";

std::filesystem::path suite_path(const std::string& suite) {
  return detail::state_dir(DIR_NAME) / (suite + ".json");
}

class DefaultsKeySource : public detail::WatchSource {
 public:
  DefaultsKeySource(std::string suite, std::string key, std::function<void()> on_change)
      : events_(detail::state_dir(DIR_NAME)),
        suite_(std::move(suite)),
        key_(std::move(key)),
        file_name_(suite_ + ".json"),
        last_(defaults_value(suite_, key_)),
        on_change_(std::move(on_change)) {}

  std::vector<int> descriptors() override { return {events_.fd()}; }

  void on_ready() override {
    bool overflowed = false;
    auto names = events_.drain(overflowed);
    if (!overflowed && std::find(names.begin(), names.end(), file_name_) == names.end()) return;
    auto now = defaults_value(suite_, key_);
    if (now == last_) return;
    last_ = std::move(now);
    on_change_();
  }

 private:
  detail::DirectoryEvents events_;
  std::string suite_;
  std::string key_;
  std::string file_name_;
  std::optional<nlohmann::json> last_;
  std::function<void()> on_change_;
};

}  // namespace

bool is_valid_suite_name(const std::string& suite) {
  return !suite.empty() && suite.find('/') == std::string::npos && suite.find('\0') == std::string::npos &&
         !detail::is_temporary_name(suite);
}

std::optional<nlohmann::json> defaults_value(const std::string& suite, const std::string& key) {
  auto object = detail::read_json_file(suite_path(suite));
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end()) return std::nullopt;
  return *it;
}

std::unique_ptr<Watch> watch_defaults_key(const std::string& suite, const std::string& key,
                                          std::function<void()> on_change, bool initial) {
  auto source = std::make_unique<DefaultsKeySource>(suite, key, on_change);
  if (initial) on_change();
  return detail::start_watch(std::move(source));
}

void write_defaults(const std::string& suite, const nlohmann::json& object) {
  detail::replace_file(suite_path(suite), object.dump());
}

}  // namespace vorn_emu::macos
