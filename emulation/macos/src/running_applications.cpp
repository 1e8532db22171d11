/*
 * Keeps running applications as one JSON file per pid in the running-applications state directory,
 * each with an optional bundleIdentifier string. Listing reads every entry and keeps those whose
 * process still runs, tested through a pidfd. A watch waits on directory events and on one pidfd
 * per running entry, and rebuilds that pidfd set after every change it reports.
 */
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "files.hpp"
#include "vorn_emu/macos.hpp"
#include "watch.hpp"

namespace vorn_emu::macos {

namespace {

constexpr const char* DIR_NAME = "running-applications";

// A descriptor that becomes readable when the process ends, or -1 when it
// has ended already (an unreaped process has ended too).
int open_running_process(int pid) {
  if (pid <= 0) return -1;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -1;
  pollfd p{fd, POLLIN, 0};
  // A pidfd is readable once its process has exited, so a zero-timeout poll that reports anything,
  // or fails, counts as ended.
  if (::poll(&p, 1, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<int> pid_of_entry(const std::string& file_name) {
  constexpr std::string_view suffix = ".json";
  // Only names of the form <number>.json pass: ".json" alone or a temporary ".12.json.tmp-..."
  // name is skipped, and "12a.json" fails the parse below.
  if (file_name.size() <= suffix.size() || !file_name.ends_with(suffix)) return std::nullopt;
  int pid = 0;
  auto end = file_name.data() + file_name.size() - suffix.size();
  auto [ptr, ec] = std::from_chars(file_name.data(), end, pid);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return pid;
}

// Every entry on disk, running or not, in ascending pid order.
std::vector<RunningApplication> entries() {
  std::vector<RunningApplication> list;
  std::error_code ec;
  // An unreadable directory sets ec and yields an empty list instead of throwing.
  for (const auto& dirent : std::filesystem::directory_iterator(detail::state_dir(DIR_NAME), ec)) {
    auto pid = pid_of_entry(dirent.path().filename().string());
    if (!pid) continue;
    auto json = detail::read_json_file(dirent.path());
    if (!json || !json->is_object()) continue;
    RunningApplication app{*pid, std::nullopt};
    if (auto it = json->find("bundleIdentifier"); it != json->end() && it->is_string()) {
      app.bundle_identifier = it->get<std::string>();
    }
    list.push_back(std::move(app));
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return list;
}

class RunningApplicationsSource : public detail::WatchSource {
 public:
  explicit RunningApplicationsSource(std::function<void()> on_change)
      : events_(detail::state_dir(DIR_NAME)), on_change_(std::move(on_change)) {
    watch_processes();
  }
  ~RunningApplicationsSource() override { close_processes(); }

  std::vector<int> descriptors() override {
    std::vector<int> fds{events_.fd()};
    fds.insert(fds.end(), processes_.begin(), processes_.end());
    return fds;
  }

  void on_ready() override {
    bool overflowed = false;
    // Any name read from the directory, or an overflow that lost names, counts as a change.
    bool changed = !events_.drain(overflowed).empty() || overflowed;
    for (int fd : processes_) {
      pollfd p{fd, POLLIN, 0};
      // on_ready is not told which descriptor woke it, so each pidfd is probed with a zero
      // timeout.
      if (::poll(&p, 1, 0) > 0) changed = true;
    }
    if (!changed) return;
    // Ended processes leave the set here, so they cannot wake us again.
    watch_processes();
    on_change_();
  }

 private:
  void watch_processes() {
    // Old descriptors are closed first, so each call leaves exactly one pidfd per entry whose
    // process still runs.
    close_processes();
    for (const auto& app : entries()) {
      int fd = open_running_process(app.pid);
      if (fd >= 0) processes_.push_back(fd);
    }
  }
  void close_processes() {
    for (int fd : processes_) ::close(fd);
    processes_.clear();
  }

  detail::DirectoryEvents events_;
  std::vector<int> processes_;
  std::function<void()> on_change_;
};

}  // namespace

std::vector<RunningApplication> running_applications() {
  auto list = entries();
  // Entries whose process is gone stay on disk; they are only filtered out here.
  std::erase_if(list, [](const RunningApplication& app) {
    int fd = open_running_process(app.pid);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  });
  return list;
}

std::unique_ptr<Watch> watch_running_applications(std::function<void()> on_change, bool initial) {
  // Armed before the first notification, so no change in between is lost.
  auto source = std::make_unique<RunningApplicationsSource>(on_change);
  if (initial) on_change();
  return detail::start_watch(std::move(source));
}

void publish_running_application(int pid, const std::optional<std::string>& bundle_identifier) {
  nlohmann::json entry = nlohmann::json::object();
  if (bundle_identifier) entry["bundleIdentifier"] = *bundle_identifier;
  // Publishing the same pid again replaces its entry, so a bundle identifier can be changed or
  // dropped.
  detail::replace_file(detail::state_dir(DIR_NAME) / (std::to_string(pid) + ".json"), entry.dump());
}

void remove_running_application(int pid) {
  std::error_code ec;
  // Removing an absent entry is not an error; the error code is ignored.
  std::filesystem::remove(detail::state_dir(DIR_NAME) / (std::to_string(pid) + ".json"), ec);
}

}  // namespace vorn_emu::macos
