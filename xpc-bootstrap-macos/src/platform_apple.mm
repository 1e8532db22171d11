// The exchange's platform on macOS: the XPC C API and Dispatch. Compiled
// with ARC, which manages the XPC and Dispatch objects.
#include <dispatch/dispatch.h>
#include <xpc/xpc.h>

#include "platform.hpp"

namespace xpc_bootstrap_macos {

namespace {

class AppleDictionary : public Dictionary {
 public:
  explicit AppleDictionary(xpc_object_t object) : object_(object) {}
  std::optional<std::string> get_string(const char* key) const override {
    const char* value = xpc_dictionary_get_string(object_, key);
    if (!value) return std::nullopt;
    return std::string(value);
  }

 private:
  xpc_object_t object_;
};

class AppleConnection : public Connection {
 public:
  explicit AppleConnection(const char* name) : connection_(xpc_connection_create_mach_service(name, nullptr, 0)) {}
  ~AppleConnection() override {
    // An inactive connection must not be released.
    if (!active_) cancel();
  }

  int set_peer_code_signing_requirement(const char* requirement) override {
    if (@available(macOS 12.0, *)) {
      return xpc_connection_set_peer_code_signing_requirement(connection_, requirement);
    }
    return -1;
  }

  void activate() override {
    if (active_) return;
    xpc_connection_set_event_handler(connection_, ^(xpc_object_t) {
    });
    xpc_connection_activate(connection_);
    active_ = true;
  }

  void send_message_with_reply(const std::map<std::string, std::string>& message,
                               std::function<void(const Reply&)> handler) override {
    xpc_object_t request = xpc_dictionary_create(nullptr, nullptr, 0);
    for (const auto& [key, value] : message) xpc_dictionary_set_string(request, key.c_str(), value.c_str());
    auto shared = std::make_shared<std::function<void(const Reply&)>>(std::move(handler));
    xpc_connection_send_message_with_reply(connection_, request, nullptr, ^(xpc_object_t reply) {
      if (xpc_get_type(reply) == XPC_TYPE_DICTIONARY) {
        AppleDictionary dictionary(reply);
        (*shared)(Reply{&dictionary, XpcError::Other});
      } else if (reply == XPC_ERROR_CONNECTION_INVALID) {
        (*shared)(Reply{nullptr, XpcError::ConnectionInvalid});
      } else if (reply == XPC_ERROR_CONNECTION_INTERRUPTED) {
        (*shared)(Reply{nullptr, XpcError::ConnectionInterrupted});
      } else if (reply == XPC_ERROR_TERMINATION_IMMINENT) {
        (*shared)(Reply{nullptr, XpcError::TerminationImminent});
      } else {
        (*shared)(Reply{nullptr, XpcError::Other});
      }
    });
  }

  void cancel() override {
    activate();
    xpc_connection_cancel(connection_);
  }

 private:
  xpc_connection_t connection_;
  bool active_ = false;
};

class AppleSemaphore : public Semaphore {
 public:
  void signal() override { dispatch_semaphore_signal(semaphore_); }
  bool wait(std::chrono::nanoseconds timeout) override {
    return dispatch_semaphore_wait(semaphore_, dispatch_time(DISPATCH_TIME_NOW, timeout.count())) == 0;
  }

 private:
  dispatch_semaphore_t semaphore_ = dispatch_semaphore_create(0);
};

}  // namespace

std::unique_ptr<Connection> create_mach_service_connection(const char* name) {
  return std::make_unique<AppleConnection>(name);
}

std::shared_ptr<Semaphore> create_semaphore() { return std::make_shared<AppleSemaphore>(); }

}  // namespace xpc_bootstrap_macos
