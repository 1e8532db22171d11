// Windows server discovery: the server publishes its port and process id
// under a key of the current user's registry; one watcher thread re-reads
// that key on every change (and every few seconds) and reports the server
// available only while the registered process runs the expected server
// executable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorn_ipc/result.hpp"
#include "vorn_ipc/server_discovery.hpp"

struct HKEY__;  // the Win32 registry key handle type

namespace vorn_ipc::server_discovery::windows {

// Under HKEY_CURRENT_USER.
inline constexpr std::string_view SERVER_REGISTRY_KEY = "Software\\Corvantine Platform\\Vorn";
// The server executable's file name, lower-case.
inline constexpr std::string_view EXPECTED_SERVER_IMAGE_NAME = "corvantine-vorn-halvane-local-server-helper.exe";

struct RegistryValue {
  std::vector<std::uint8_t> data;  // exactly as many bytes as the registry reported
  std::uint32_t value_type = 0;    // REG_NONE (0) to REG_QWORD (11)
};

// Reads one value of an open key, whatever its size; a Win32 error code on
// failure.
Result<RegistryValue, std::uint32_t> read_registry_value(HKEY__* key, std::string_view name);
// A 32-bit number: REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN, 4
// bytes exactly.
Result<std::uint32_t, std::uint32_t> registry_u32(const RegistryValue& value);
// The full path of the running process's executable; nullopt also when the
// process has ended.
std::optional<std::string> process_image_path(std::uint32_t pid);
// The port of a registration whose "ServerPort" and "ServerPid" read as
// `port` and `pid`; nullopt when either is 0 or the port is over 65535.
std::optional<std::uint16_t> registered_port(std::uint32_t port, std::uint32_t pid);
// Whether an executable's full path names the server's file (any case).
bool is_expected_server_image(std::string_view path);

// The watcher's pauses; the defaults are the production values.
struct WatcherTiming {
  // How long to wait for the key to appear before looking again.
  std::chrono::milliseconds missing_key_wait{2'000};
  // How long to wait for a change of the key before looking again.
  std::chrono::milliseconds change_wait{5'000};
  // The pause after a failed wait or notification request.
  std::chrono::milliseconds error_sleep{2'000};
};

// The port last reported available; none after a loss and at the start.
struct DiscoveryState {
  std::mutex mutex;
  std::optional<std::uint16_t> port;
};

// Holder of the manual-reset event that wakes the watcher when the
// discovery is dropped; without a handle when it could not be made.
struct StopEvent;

// One check of the registration, and the event it implies.
void read_server_registration(DiscoveryState& state, const ServerEventSender& sender);
// The watcher thread's body.
void registry_monitor_loop(std::shared_ptr<StopEvent> stop_event, std::shared_ptr<DiscoveryState> state,
                           ServerEventSender sender, std::shared_ptr<std::atomic<bool>> stop_flag,
                           WatcherTiming timing);

class WindowsServerDiscovery final : public ServerDiscovery {
 public:
  // A new discovery with the receiving side of its event channel.
  static std::pair<std::unique_ptr<WindowsServerDiscovery>, ServerEventReceiver> create(WatcherTiming timing = {});
  // Stops the watcher and waits for it; then the channel closes.
  ~WindowsServerDiscovery() override;
  Result<void, std::error_code> start_monitoring() override;

 private:
  WindowsServerDiscovery() = default;
  ServerEventSender sender_;
  std::shared_ptr<DiscoveryState> state_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<StopEvent> stop_event_;
  std::mutex monitor_mutex_;
  std::optional<std::thread> monitor_thread_;
  WatcherTiming timing_;
};

// For the addon: a new discovery (not yet monitoring) and its receiver.
std::pair<std::unique_ptr<ServerDiscovery>, ServerEventReceiver> make_windows_discovery();

}  // namespace vorn_ipc::server_discovery::windows
