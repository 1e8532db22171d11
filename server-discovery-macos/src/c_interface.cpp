/*
 * Exposes ServerDiscovery through the C header: each handle owns one shared reference, and start
 * folds the two C callbacks into one event callback.
 */
#include <memory>

#include "macos_module_text.hpp"
#include "server_discovery.hpp"
#include "server_discovery_macos.h"

using server_discovery_macos::ServerDiscovery;
using server_discovery_macos::ServerEvent;

// The handle is the caller's reference to the object.
struct server_discovery_handle {
  std::shared_ptr<ServerDiscovery> discovery;
};

extern "C" {

server_discovery_handle* server_discovery_create(const char* server_bundle_id) {
  // A null identifier is taken as the empty text, and ill-formed bytes become U+FFFD.
  auto bundle_id = macos_module_text::utf8_lossy(server_bundle_id ? server_bundle_id : "");
  return new server_discovery_handle{ServerDiscovery::create(std::move(bundle_id))};
}

void server_discovery_start(server_discovery_handle* handle, server_discovery_on_available on_available,
                            server_discovery_on_lost on_lost, void* user_data) {
  // A null callback drops its kind of event.
  handle->discovery->start([on_available, on_lost, user_data](ServerEvent event) {
    if (event.kind == ServerEvent::Kind::serverAvailable) {
      if (on_available) on_available(event.port, user_data);
    } else if (on_lost) {
      on_lost(user_data);
    }
  });
}

void server_discovery_stop(server_discovery_handle* handle) { handle->discovery->stop(); }

// Deleting the handle drops one shared reference. ServerDiscovery's destructor, which calls stop,
// runs once no other owner remains.
void server_discovery_destroy(server_discovery_handle* handle) { delete handle; }

}  // extern "C"
