#include "vorn_ipc/windows/discovery.hpp"

#include <system_error>

#include "win32.hpp"
#include "win32_text.hpp"

namespace vorn_ipc::server_discovery::windows {

struct StopEvent {
  HANDLE handle = nullptr;
};

namespace {

LSTATUS open_server_key(HKEY* key) {
  win32::WString name = win32::to_wide(SERVER_REGISTRY_KEY);
  return RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ, key);
}

DWORD millis(std::chrono::milliseconds d) { return static_cast<DWORD>(d.count()); }

std::optional<std::uint32_t> read_u32(HKEY key, std::string_view name) {
  auto value = read_registry_value(key, name);
  if (!value) return std::nullopt;
  auto number = registry_u32(*value);
  if (!number) return std::nullopt;
  return *number;
}

// The port of an acceptable registration, or nullopt.
std::optional<std::uint16_t> accepted_port() {
  HKEY key = nullptr;
  if (open_server_key(&key) != ERROR_SUCCESS) return std::nullopt;
  auto port = read_u32(key, "ServerPort");
  if (!port) {
    RegCloseKey(key);
    return std::nullopt;
  }
  auto pid = read_u32(key, "ServerPid");
  RegCloseKey(key);
  if (!pid) return std::nullopt;
  auto usable = registered_port(*port, *pid);
  if (!usable) return std::nullopt;

  auto path = process_image_path(*pid);
  if (!path || !is_expected_server_image(*path)) return std::nullopt;
  return usable;
}

}  // namespace

void read_server_registration(DiscoveryState& state, const ServerEventSender& sender) {
  auto port = accepted_port();
  std::lock_guard lock(state.mutex);
  if (port) {
    if (state.port != port) sender.send(ServerEvent::available(*port));
    state.port = port;
  } else {
    if (state.port) sender.send(ServerEvent::lost());
    state.port.reset();
  }
}

namespace {

// The server's key, opened with a notification of its next value change
// armed on it; each part is null when it could not be had.
struct ArmedKey {
  HKEY key = nullptr;
  HANDLE changed = nullptr;

  ArmedKey() {
    if (open_server_key(&key) != ERROR_SUCCESS) {
      key = nullptr;
      return;
    }
    changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (changed && RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) != ERROR_SUCCESS) {
      CloseHandle(changed);
      changed = nullptr;
    }
  }
  ~ArmedKey() {
    if (changed) CloseHandle(changed);
    if (key) RegCloseKey(key);
  }
  ArmedKey(const ArmedKey&) = delete;
  ArmedKey& operator=(const ArmedKey&) = delete;
};

}  // namespace

void registry_monitor_loop(std::shared_ptr<StopEvent> stop_event, std::shared_ptr<DiscoveryState> state,
                           ServerEventSender sender, std::shared_ptr<std::atomic<bool>> stop_flag,
                           WatcherTiming timing) {
  for (;;) {
    if (stop_flag->load()) return;
    bool failed = false;
    {
      // Armed before the check: a change made after the check is still
      // signalled, and the wait below sees it at once.
      ArmedKey armed;
      read_server_registration(*state, sender);
      if (!armed.key) {
        HANDLE handles[1] = {stop_event->handle};
        DWORD r = WaitForMultipleObjects(1, handles, FALSE, millis(timing.missing_key_wait));
        if (r == WAIT_OBJECT_0) return;
        failed = r != WAIT_TIMEOUT;
      } else if (!armed.changed) {
        failed = true;
      } else {
        HANDLE handles[2] = {armed.changed, stop_event->handle};
        DWORD r = WaitForMultipleObjects(2, handles, FALSE, millis(timing.change_wait));
        if (r == WAIT_OBJECT_0 + 1) return;
        failed = r != WAIT_OBJECT_0 && r != WAIT_TIMEOUT;
      }
    }
    // A plain sleep: without a working stop event this path is all the
    // watcher has, and the stop flag ends it at the next cycle.
    if (failed) Sleep(millis(timing.error_sleep));
  }
}

std::pair<std::unique_ptr<WindowsServerDiscovery>, ServerEventReceiver> WindowsServerDiscovery::create(
    WatcherTiming timing) {
  auto [sender, receiver] = server_event_channel();
  std::unique_ptr<WindowsServerDiscovery> discovery(new WindowsServerDiscovery());
  discovery->sender_ = std::move(sender);
  discovery->state_ = std::make_shared<DiscoveryState>();
  discovery->stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  discovery->stop_event_ = std::make_shared<StopEvent>();
  // Without the event the watcher still works, through its error path.
  discovery->stop_event_->handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  discovery->timing_ = timing;
  return {std::move(discovery), std::move(receiver)};
}

Result<void, std::error_code> WindowsServerDiscovery::start_monitoring() {
  std::lock_guard lock(monitor_mutex_);
  if (monitor_thread_ && monitor_thread_->joinable()) monitor_thread_->detach();
  monitor_thread_.reset();
  try {
    monitor_thread_.emplace(registry_monitor_loop, stop_event_, state_, sender_, stop_flag_, timing_);
  } catch (const std::system_error& e) {
    // Without its watcher the discovery would never find a server: the
    // caller is told, and nothing is monitored.
    return err(e.code());
  }
  return {};
}

WindowsServerDiscovery::~WindowsServerDiscovery() {
  stop_flag_->store(true);
  if (stop_event_->handle) SetEvent(stop_event_->handle);
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(monitor_mutex_);
    thread.swap(monitor_thread_);
  }
  if (thread && thread->joinable()) thread->join();
  if (stop_event_->handle) CloseHandle(stop_event_->handle);
  // The watcher's own sender went with it; releasing this last one closes
  // the channel.
  sender_ = ServerEventSender();
}

std::pair<std::unique_ptr<ServerDiscovery>, ServerEventReceiver> make_windows_discovery() {
  auto [discovery, receiver] = WindowsServerDiscovery::create();
  return {std::move(discovery), std::move(receiver)};
}

}  // namespace vorn_ipc::server_discovery::windows
