/* The macOS server-discovery module: reports whether the Vorn server's
 * application runs and, while it runs, the TCP port it publishes in its
 * user defaults. Texts are NUL-terminated UTF-8. Nothing here can fail. */
#ifndef SERVER_DISCOVERY_MACOS_H
#define SERVER_DISCOVERY_MACOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct server_discovery_handle server_discovery_handle;

typedef void (*server_discovery_on_available)(uint16_t port, void* user_data);
typedef void (*server_discovery_on_lost)(void* user_data);

/* A discovery for the application with this bundle identifier, observing
 * nothing yet. Never null; the caller owns one reference. */
server_discovery_handle* server_discovery_create(const char* server_bundle_id);

/* Starts observing. The first report, if any, is made before this returns;
 * later ones come on whatever thread the system notifies on. user_data is
 * passed back unchanged. */
void server_discovery_start(server_discovery_handle* handle, server_discovery_on_available on_available,
                            server_discovery_on_lost on_lost, void* user_data);

/* Stops observing and reports nothing more. A report in progress on
 * another thread has finished when this returns, so user_data may be freed
 * afterwards; it is therefore not to be called from inside a callback. The
 * handle stays valid. */
void server_discovery_stop(server_discovery_handle* handle);

/* Releases the caller's reference; the handle is invalid afterwards. */
void server_discovery_destroy(server_discovery_handle* handle);

#ifdef __cplusplus
}
#endif

#endif
