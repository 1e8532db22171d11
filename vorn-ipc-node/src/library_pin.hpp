// Keeps the addon's code loaded for the rest of the process.
#pragma once

namespace vorn_ipc_node {

// Marks this library as never to be unloaded. The host unloads an addon
// when the last environment that loaded it goes (a worker thread, say), but
// threads of the addon outlive environments by design: a started client's
// loop thread is detached when its object is collected, and the loop, its
// runtime and the platform's watchers wind down on their own after that.
// Code they are still running must not be unmapped under them. False when
// the library could not be pinned; it then works as before.
bool pin_library() noexcept;

}  // namespace vorn_ipc_node
