// The per-build choice of discovery and bootstrap driver. Each addon target
// compiles this file with exactly one of VORN_BUILD_WINDOWS or
// VORN_BUILD_MACOS.
#include "platform.hpp"

#if defined(VORN_BUILD_WINDOWS) == defined(VORN_BUILD_MACOS)
#error "define exactly one of VORN_BUILD_WINDOWS and VORN_BUILD_MACOS"
#endif

#if defined(VORN_BUILD_WINDOWS)
#include "vorn_ipc/windows/bootstrap.hpp"
#include "vorn_ipc/windows/discovery.hpp"
#else
#include "vorn_ipc/macos/bootstrap.hpp"
#include "vorn_ipc/macos/macos_bridge.hpp"
#endif

namespace vorn_ipc_node::platform {

#if defined(VORN_BUILD_WINDOWS)

Discovery make_discovery() {
  auto [discovery, events] = vorn_ipc::server_discovery::windows::make_windows_discovery();
  return {std::move(discovery), std::move(events)};
}

vorn_ipc::bootstrap::BootstrapDriver bootstrap_driver() { return vorn_ipc::bootstrap::windows::make_windows_driver(); }

#else

Discovery make_discovery() {
  auto [discovery, events] = vorn_ipc::macos_bridge::make_macos_discovery();
  return {std::move(discovery), std::move(events)};
}

vorn_ipc::bootstrap::BootstrapDriver bootstrap_driver() { return &vorn_ipc::bootstrap::macos::run_macos; }

#endif

}  // namespace vorn_ipc_node::platform
