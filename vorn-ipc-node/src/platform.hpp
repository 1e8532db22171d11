// What differs between the Windows and the macOS build: how the server is
// found and how the bootstrap exchange runs.
#pragma once

#include <memory>

#include "vorn_ipc/bootstrap.hpp"
#include "vorn_ipc/server_discovery.hpp"

namespace vorn_ipc_node::platform {

struct Discovery {
  std::unique_ptr<vorn_ipc::server_discovery::ServerDiscovery> discovery;
  vorn_ipc::server_discovery::ServerEventReceiver events;
};

// A new, not yet started discovery together with the receiving side of its
// event channel.
Discovery make_discovery();

// The bootstrap driver of this build, for one client.
vorn_ipc::bootstrap::BootstrapDriver bootstrap_driver();

}  // namespace vorn_ipc_node::platform
