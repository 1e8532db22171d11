#include "vorn_ipc/macos/macos_bridge.hpp"

#include <string>

#include "server_discovery_macos.h"

namespace vorn_ipc::macos_bridge {

using server_discovery::ServerEvent;

DiscoveryHandle::~DiscoveryHandle() {
  server_discovery_stop(handle);
  context.reset();
  server_discovery_destroy(handle);
}

void c_on_available(std::uint16_t port, void* user_data) {
  if (!user_data) return;
  static_cast<CallbackContext*>(user_data)->on_available(port);
}

void c_on_lost(void* user_data) {
  if (!user_data) return;
  static_cast<CallbackContext*>(user_data)->on_lost();
}

MacOSServerDiscovery::MacOSServerDiscovery(server_discovery::ServerEventSender sender, server_discovery_handle* handle)
    : sender_(std::move(sender)) {
  handle_.emplace(handle);
}

MacOSServerDiscovery::~MacOSServerDiscovery() {
  std::lock_guard lock(mutex_);
  sender_ = {};
  handle_.reset();
}

Result<void, std::error_code> MacOSServerDiscovery::start_monitoring() {
  server_discovery::ServerEventSender available_sender = sender_;
  server_discovery::ServerEventSender lost_sender = sender_;
  std::lock_guard lock(mutex_);
  // A send fails only once the loop has ended; nothing is left to tell then.
  auto context = std::make_unique<CallbackContext>();
  context->on_available = [tx = std::move(available_sender)](std::uint16_t port) {
    tx.send(ServerEvent::available(port));
  };
  context->on_lost = [tx = std::move(lost_sender)] { tx.send(ServerEvent::lost()); };
  // The module's first report arrives inside this call, under the lock.
  server_discovery_start(handle_->handle, c_on_available, c_on_lost, context.get());
  // The module no longer reports to an earlier context.
  handle_->context = std::move(context);
  // The system's own threads deliver the notifications: none to refuse here.
  return {};
}

std::pair<std::unique_ptr<server_discovery::ServerDiscovery>, server_discovery::ServerEventReceiver>
make_macos_discovery() {
  auto [sender, receiver] = server_discovery::server_event_channel();
  const std::string bundle_id = SERVER_BUNDLE_ID;
  auto* handle = server_discovery_create(bundle_id.c_str());
  std::unique_ptr<server_discovery::ServerDiscovery> discovery =
      std::make_unique<MacOSServerDiscovery>(sender, handle);
  return {std::move(discovery), std::move(receiver)};
}

}  // namespace vorn_ipc::macos_bridge
