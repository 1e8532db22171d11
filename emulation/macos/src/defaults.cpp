#include <algorithm>
#include <condition_variable>
#include <mutex>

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

std::optional<nlohmann::json> read_value(const std::filesystem::path& file, const std::string& key) {
  auto object = detail::read_json_file(file);
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end()) return std::nullopt;
  return *it;
}

// Notifications delivered after changes, for tests that must let one change
// be seen before they make the next.
struct Delivered {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
};
Delivered& delivered() {
  static auto* d = new Delivered;  // leaked: watch threads may outlive statics
  return *d;
}

// Observes one key: a replacement of the suite notifies only when it
// changed that key's value (its removal included).
class DefaultsSource : public detail::WatchSource {
 public:
  DefaultsSource(const std::string& suite, std::string key, std::function<void()> on_change)
      : events_(detail::state_dir(DIR_NAME)),
        file_(suite_path(suite)),
        key_(std::move(key)),
        seen_(read_value(file_, key_)),
        on_change_(std::move(on_change)) {}

  std::vector<int> descriptors() override { return {events_.fd()}; }

  // Replacements read together give at most one notification: the reader
  // sees only the latest version anyway.
  void on_ready() override {
    bool overflowed = false;
    auto names = events_.drain(overflowed);
    if (!overflowed && std::find(names.begin(), names.end(), file_.filename().string()) == names.end()) return;
    auto now = read_value(file_, key_);
    if (now == seen_) return;
    seen_ = std::move(now);
    on_change_();
    auto& d = delivered();
    {
      std::lock_guard lock(d.mutex);
      ++d.count;
    }
    d.cv.notify_all();
  }

 private:
  detail::DirectoryEvents events_;  // first: a change after the read below is not missed
  std::filesystem::path file_;
  std::string key_;
  std::optional<nlohmann::json> seen_;
  std::function<void()> on_change_;
};

}  // namespace

bool is_valid_suite_name(const std::string& suite) {
  return !suite.empty() && suite.find('/') == std::string::npos && suite.find('\0') == std::string::npos &&
         !vorn_emu::is_temporary_name(suite);
}

std::optional<nlohmann::json> defaults_value(const std::string& suite, const std::string& key) {
  return read_value(suite_path(suite), key);
}

std::unique_ptr<Watch> watch_defaults(const std::string& suite, const std::string& key,
                                      std::function<void()> on_change, bool initial) {
  auto source = std::make_unique<DefaultsSource>(suite, key, on_change);
  if (initial) on_change();
  return detail::start_watch(std::move(source));
}

std::size_t defaults_notifications() {
  auto& d = delivered();
  std::lock_guard lock(d.mutex);
  return d.count;
}

bool wait_for_defaults_notifications(std::size_t count, std::chrono::milliseconds limit) {
  auto& d = delivered();
  std::unique_lock lock(d.mutex);
  return d.cv.wait_for(lock, limit, [&] { return d.count >= count; });
}

void write_defaults(const std::string& suite, const nlohmann::json& object) {
  detail::replace_file(suite_path(suite), object.dump());
}

}  // namespace vorn_emu::macos
