// The discovery seam: a platform discovery feeds ServerEvents into a
// broadcast channel that the connection loop reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include "vorn_ipc/result.hpp"
#include "vorn_ipc/runtime.hpp"

namespace vorn_ipc::server_discovery {

inline constexpr std::size_t SERVER_EVENT_CHANNEL_CAPACITY = 32;

struct ServerEvent {
  enum class Tag : std::uint16_t { ServerAvailable = 0, ServerLost = 1 };
  Tag tag = Tag::ServerLost;
  std::uint16_t port = 0;  // meaningful for ServerAvailable only

  static ServerEvent available(std::uint16_t port) { return {Tag::ServerAvailable, port}; }
  static ServerEvent lost() { return {Tag::ServerLost, 0}; }
  bool operator==(const ServerEvent&) const = default;
};

using ServerEventSender = rt::BroadcastSender<ServerEvent>;
using ServerEventReceiver = rt::BroadcastReceiver<ServerEvent>;

inline std::pair<ServerEventSender, ServerEventReceiver> server_event_channel() {
  return rt::broadcast<ServerEvent>(SERVER_EVENT_CHANNEL_CAPACITY);
}

// Destroying a discovery stops its monitoring; the sender it holds goes
// with it, which closes the channel. Starting fails only when the system
// refuses a thread that the monitoring needs; nothing is monitored then.
class ServerDiscovery {
 public:
  virtual ~ServerDiscovery() = default;
  virtual Result<void, std::error_code> start_monitoring() = 0;
};

}  // namespace vorn_ipc::server_discovery
