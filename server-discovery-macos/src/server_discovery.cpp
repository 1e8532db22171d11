#include "server_discovery.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace server_discovery_macos {

// ---------------------------------------------------------------------------
// Running applications

WorkspaceBasedApplicationsObserver::WorkspaceBasedApplicationsObserver(std::shared_ptr<Workspace> workspace)
    : workspace(std::move(workspace)) {}

void WorkspaceBasedApplicationsObserver::start(const std::string& bundleId, std::function<void(bool)> handler) {
  std::weak_ptr<WorkspaceBasedApplicationsObserver> weak = weak_from_this();
  std::unique_ptr<Observation> replaced;
  {
    std::lock_guard lock(observationMutex);
    replaced = std::exchange(
        observation, workspace->observe_running_applications([weak, bundleId, handler = std::move(handler)] {
          if (auto self = weak.lock()) self->handleChange(bundleId, handler);
        }));
  }
  // The observation it replaces ends only now, after the store.
  replaced.reset();
}

void WorkspaceBasedApplicationsObserver::stop() {
  std::unique_ptr<Observation> ended;
  std::lock_guard lock(observationMutex);
  ended = std::move(observation);
}

void WorkspaceBasedApplicationsObserver::handleChange(const std::string& bundleId,
                                                      const std::function<void(bool)>& handler) {
  // One change at a time, reported in the order the state changed.
  std::lock_guard lock(stateMutex);
  bool found = false;
  for (const auto& app : workspace->running_applications()) {
    // Case matters. Bundle identifiers are reverse-DNS names in ASCII, and an
    // ASCII text is canonically equivalent only to itself.
    if (app.bundleIdentifier && *app.bundleIdentifier == bundleId) {
      found = true;
      break;
    }
  }
  if (isRunning == found) return;
  isRunning = found;
  handler(found);
}

// ---------------------------------------------------------------------------
// Port

std::optional<DefaultsNumber> serverPort(UserDefaults& defaults) {
  auto object = defaults.value_for_key(SERVER_PORT_KEY);
  if (!object) return std::nullopt;
  if (auto* number = std::get_if<DefaultsNumber>(&*object)) return *number;
  return std::nullopt;
}

std::uint16_t unsignedShortValue(const DefaultsNumber& number) {
  struct Cut {
    std::uint16_t operator()(std::int64_t v) const { return static_cast<std::uint16_t>(v); }
    std::uint16_t operator()(std::uint64_t v) const { return static_cast<std::uint16_t>(v); }
    std::uint16_t operator()(double v) const {
      // A fraction goes toward zero; a value no integer holds gives 0.
      if (!std::isfinite(v) || v <= -9.2e18 || v >= 9.2e18) return 0;
      return static_cast<std::uint16_t>(static_cast<std::int64_t>(v));
    }
  };
  return std::visit(Cut{}, number.value);
}

DefaultsBasedPortObserver::DefaultsBasedPortObserver(std::shared_ptr<UserDefaults> defaults)
    : defaults(std::move(defaults)) {}

void DefaultsBasedPortObserver::start(std::function<void(std::uint16_t)> handler) {
  // No comparison with the port reported before: every notification that
  // finds a number reports it.
  std::unique_ptr<Observation> replaced;
  {
    std::lock_guard lock(observationMutex);
    replaced = std::exchange(
        observation, defaults->observe_key(SERVER_PORT_KEY, [defaults = defaults, handler = std::move(handler)] {
          if (auto port = serverPort(*defaults)) handler(unsignedShortValue(*port));
        }));
  }
  replaced.reset();
}

void DefaultsBasedPortObserver::stop() {
  std::unique_ptr<Observation> ended;
  std::lock_guard lock(observationMutex);
  ended = std::move(observation);
}

// ---------------------------------------------------------------------------
// Discovery

void ServerDiscovery::Gate::pass(ServerEvent event) {
  std::lock_guard lock(mutex_);
  if (!closed_) callback_(event);
}

void ServerDiscovery::Gate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

ServerDiscovery::ServerDiscovery(std::string serverBundleId,
                                 std::shared_ptr<RunningApplicationsObserver> runningApplicationsObserver,
                                 std::shared_ptr<PortObserver> portObserver)
    : serverBundleId(std::move(serverBundleId)),
      runningApplicationsObserver(std::move(runningApplicationsObserver)),
      portObserver(std::move(portObserver)) {}

std::shared_ptr<ServerDiscovery> ServerDiscovery::create(std::string serverBundleId) {
  auto applications = std::make_shared<WorkspaceBasedApplicationsObserver>(shared_workspace());
  // The suite is fixed; it is not derived from the bundle identifier.
  auto defaults = user_defaults_for_suite(DEFAULTS_SUITE);
  if (!defaults) defaults = standard_user_defaults();
  auto port = std::make_shared<DefaultsBasedPortObserver>(std::move(defaults));
  return std::make_shared<ServerDiscovery>(std::move(serverBundleId), std::move(applications), std::move(port));
}

ServerDiscovery::~ServerDiscovery() { stop(); }

void ServerDiscovery::start(EventCallback callback) {
  // Reports of an earlier start must not reach a callback that its caller
  // may free once this one is in place.
  if (gate_) gate_->close();
  auto gate = std::make_shared<Gate>(std::move(callback));
  gate_ = gate;
  std::weak_ptr<ServerDiscovery> weak = weak_from_this();
  runningApplicationsObserver->start(serverBundleId, [weak, gate](bool running) {
    auto self = weak.lock();
    if (!self) return;
    if (!running) {
      self->portObserver->stop();
      gate->pass(ServerEvent::serverLost());
    } else {
      self->portObserver->start([gate](std::uint16_t port) { gate->pass(ServerEvent::serverAvailable(port)); });
    }
  });
}

void ServerDiscovery::stop() {
  if (gate_) gate_->close();
  runningApplicationsObserver->stop();
  portObserver->stop();
}

}  // namespace server_discovery_macos
