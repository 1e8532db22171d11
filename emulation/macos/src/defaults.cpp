#include <algorithm>

#include "files.hpp"
#include "vorn_emu/common.hpp"
#include "vorn_emu/macos.hpp"
#include "watch.hpp"

namespace vorn_emu::macos {

namespace {

constexpr const char* DIR_NAME = "defaults";

std::filesystem::path suite_path(const std::string& suite) {
  return detail::state_dir(DIR_NAME) / (suite + ".json");
}

class DefaultsSource : public detail::WatchSource {
 public:
  DefaultsSource(const std::string& suite, std::function<void()> on_change)
      : events_(detail::state_dir(DIR_NAME)), file_name_(suite + ".json"), on_change_(std::move(on_change)) {}

  std::vector<int> descriptors() override { return {events_.fd()}; }

  // Replacements read together give one notification: the reader sees only
  // the latest version anyway.
  void on_ready() override {
    bool overflowed = false;
    auto names = events_.drain(overflowed);
    if (overflowed || std::find(names.begin(), names.end(), file_name_) != names.end()) on_change_();
  }

 private:
  detail::DirectoryEvents events_;
  std::string file_name_;
  std::function<void()> on_change_;
};

}  // namespace

bool is_valid_suite_name(const std::string& suite) {
  return !suite.empty() && suite.find('/') == std::string::npos && suite.find('\0') == std::string::npos &&
         !vorn_emu::is_temporary_name(suite);
}

std::optional<nlohmann::json> defaults_value(const std::string& suite, const std::string& key) {
  auto object = detail::read_json_file(suite_path(suite));
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end()) return std::nullopt;
  return *it;
}

std::unique_ptr<Watch> watch_defaults(const std::string& suite, std::function<void()> on_change, bool initial) {
  auto source = std::make_unique<DefaultsSource>(suite, on_change);
  if (initial) on_change();
  return detail::start_watch(std::move(source));
}

void write_defaults(const std::string& suite, const nlohmann::json& object) {
  detail::replace_file(suite_path(suite), object.dump());
}

}  // namespace vorn_emu::macos
