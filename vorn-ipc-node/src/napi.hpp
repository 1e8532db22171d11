// The one way the binding includes Node-API.
#pragma once

#if defined(_WIN32) && !defined(NAPI_EXTERN)
// On Windows the Node-API functions are our own forwarders to the host's
// exports (win_delay_load.cpp): they must be neither imported nor exported.
#define NAPI_EXTERN
#endif

#include <node_api.h>
