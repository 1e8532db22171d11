// What the exchange needs from the system: an XPC connection to a Mach
// service with a peer code-signing requirement, a message with a reply,
// and a counting semaphore with a deadline. On Apple these are XPC and
// Dispatch (platform_apple.mm); elsewhere the macOS emulation
// (platform_emulated.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace xpc_bootstrap_macos {

enum class XpcError { ConnectionInvalid, ConnectionInterrupted, TerminationImminent, Other };

class Dictionary {
 public:
  virtual ~Dictionary() = default;
  // The string entry under `key`; an entry of another type counts as absent.
  virtual std::optional<std::string> get_string(const char* key) const = 0;
};

// A dictionary, or else one of the system's errors.
struct Reply {
  const Dictionary* dictionary = nullptr;
  XpcError error = XpcError::Other;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // 0 when the requirement is in place.
  virtual int set_peer_code_signing_requirement(const char* requirement) = 0;
  // With an event handler that ignores every event.
  virtual void activate() = 0;
  // The handler runs once, on a queue that the system picks.
  virtual void send_message_with_reply(const std::map<std::string, std::string>& message,
                                       std::function<void(const Reply&)> handler) = 0;
  virtual void cancel() = 0;
};

// Not a privileged service, no target queue.
std::unique_ptr<Connection> create_mach_service_connection(const char* name);

class Semaphore {
 public:
  virtual ~Semaphore() = default;
  virtual void signal() = 0;
  // True when a signal was taken before now plus `timeout`.
  virtual bool wait(std::chrono::nanoseconds timeout) = 0;
};

// Starts at 0.
std::shared_ptr<Semaphore> create_semaphore();

}  // namespace xpc_bootstrap_macos
