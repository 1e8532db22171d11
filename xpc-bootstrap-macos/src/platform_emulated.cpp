// The exchange's platform over the macOS emulation.
#include "platform.hpp"
#include "vorn_emu/macos.hpp"

namespace xpc_bootstrap_macos {

namespace {

namespace emu = vorn_emu::macos;

// Refers to a JSON object it does not own. That works here because each instance lives only for
// the duration of one reply callback.
class EmulatedDictionary : public Dictionary {
 public:
  explicit EmulatedDictionary(const nlohmann::json& object) : object_(object) {}
  std::optional<std::string> get_string(const char* key) const override {
    auto it = object_.find(key);
    // A missing key and a non-string value both give nullopt.
    if (it == object_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

 private:
  const nlohmann::json& object_;
};

// Emulation errors map one to one, and Unknown becomes Other.
XpcError error_of(emu::XpcError e) {
  switch (e) {
    case emu::XpcError::ConnectionInvalid:
      return XpcError::ConnectionInvalid;
    case emu::XpcError::ConnectionInterrupted:
      return XpcError::ConnectionInterrupted;
    case emu::XpcError::TerminationImminent:
      return XpcError::TerminationImminent;
    case emu::XpcError::Unknown:
      break;
  }
  return XpcError::Other;
}

class EmulatedConnection : public Connection {
 public:
  explicit EmulatedConnection(const char* name) : connection_(name) {}
  int set_peer_code_signing_requirement(const char* requirement) override {
    // Turns the emulation's bool into the 0-on-success code that exchangeImpl checks.
    return connection_.set_peer_requirement(requirement) ? 0 : -1;
  }
  // The emulated connection has no events to ignore and connects lazily.
  void activate() override {}
  void send_message_with_reply(const std::map<std::string, std::string>& message,
                               std::function<void(const Reply&)> handler) override {
    nlohmann::json request = nlohmann::json::object();
    // Each map entry becomes a JSON string member of the request object.
    for (const auto& [key, value] : message) request[key] = value;
    connection_.send_message_with_reply(std::move(request), [handler = std::move(handler)](emu::XpcReply reply) {
      if (reply.dictionary) {
        // The wrapper lives on this stack frame, so the Reply's dictionary pointer is valid only
        // while handler runs.
        EmulatedDictionary dictionary(*reply.dictionary);
        // The error field is meaningless when a dictionary is present, so Other fills it.
        handler(Reply{&dictionary, XpcError::Other});
      } else {
        handler(Reply{nullptr, error_of(reply.error)});
      }
    });
  }
  void cancel() override { connection_.cancel(); }

 private:
  emu::MachServiceConnection connection_;
};

class EmulatedSemaphore : public Semaphore {
 public:
  void signal() override { semaphore_.signal(); }
  bool wait(std::chrono::nanoseconds timeout) override {
    // The relative timeout becomes a steady-clock deadline, so changes to the wall clock do not
    // shorten or stretch the wait.
    return semaphore_.wait_until(std::chrono::steady_clock::now() + timeout);
  }

 private:
  emu::Semaphore semaphore_;
};

}  // namespace

std::unique_ptr<Connection> create_mach_service_connection(const char* name) {
  return std::make_unique<EmulatedConnection>(name);
}

// Shared because both the waiting exchange and the reply handler hold it.
std::shared_ptr<Semaphore> create_semaphore() { return std::make_shared<EmulatedSemaphore>(); }

}  // namespace xpc_bootstrap_macos
