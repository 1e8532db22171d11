// The macOS server discovery as the core sees it: the discovery module
// behind its C interface, feeding ServerEvents into the loop's channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorn_ipc/server_discovery.hpp"

struct server_discovery_handle;

namespace vorn_ipc::macos_bridge {

inline constexpr const char* SERVER_BUNDLE_ID = "com.corvantine.Vorn.Halvane";

// What the module's callbacks reach. Its heap address is the user data
// handed to the module, so it never moves while the module may call back.
struct CallbackContext {
  std::function<void(std::uint16_t port)> on_available;
  std::function<void()> on_lost;
};

// The module handle and, once monitoring, the callback context.
struct DiscoveryHandle {
  explicit DiscoveryHandle(server_discovery_handle* handle) : handle(handle) {}
  // Stops the module, then frees the context, then destroys the module. The
  // module's stop returns only once no report is in progress and none can
  // follow, so no notification reaches the freed context.
  ~DiscoveryHandle();
  DiscoveryHandle(const DiscoveryHandle&) = delete;
  DiscoveryHandle& operator=(const DiscoveryHandle&) = delete;

  server_discovery_handle* handle;  // never null
  std::unique_ptr<CallbackContext> context;
};

// The module's callbacks; a null user data does nothing.
void c_on_available(std::uint16_t port, void* user_data);
void c_on_lost(void* user_data);

class MacOSServerDiscovery : public server_discovery::ServerDiscovery {
 public:
  MacOSServerDiscovery(server_discovery::ServerEventSender sender, server_discovery_handle* handle);
  // Releases its sender, then the handle, which closes the channel.
  ~MacOSServerDiscovery() override;
  // The module's first report is sent before this returns.
  Result<void, std::error_code> start_monitoring() override;

 private:
  server_discovery::ServerEventSender sender_;
  std::mutex mutex_;
  std::optional<DiscoveryHandle> handle_;
};

// The event channel, then the discovery for the server's bundle identifier;
// the caller starts its monitoring.
std::pair<std::unique_ptr<server_discovery::ServerDiscovery>, server_discovery::ServerEventReceiver>
make_macos_discovery();

}  // namespace vorn_ipc::macos_bridge
