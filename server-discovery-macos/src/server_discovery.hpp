// The discovery's logic: the running state of the server's application
// starts and stops the observation of the port key, and both turn into
// server-available and server-lost reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform.hpp"

namespace server_discovery_macos {

inline constexpr const char* DEFAULTS_SUITE = "com.corvantine.Vorn";
inline constexpr const char* SERVER_PORT_KEY = "serverPort";

struct ServerEvent {
  enum class Kind { serverAvailable, serverLost };
  Kind kind;
  std::uint16_t port;  // serverAvailable only
  static ServerEvent serverAvailable(std::uint16_t port) { return {Kind::serverAvailable, port}; }
  static ServerEvent serverLost() { return {Kind::serverLost, 0}; }
  bool operator==(const ServerEvent&) const = default;
};

using EventCallback = std::function<void(ServerEvent)>;

class RunningApplicationsObserver {
 public:
  virtual ~RunningApplicationsObserver() = default;
  virtual void start(const std::string& bundleId, std::function<void(bool running)> handler) = 0;
  virtual void stop() = 0;
};

class PortObserver {
 public:
  virtual ~PortObserver() = default;
  virtual void start(std::function<void(std::uint16_t port)> handler) = 0;
  virtual void stop() = 0;
};

class WorkspaceBasedApplicationsObserver : public RunningApplicationsObserver,
                                           public std::enable_shared_from_this<WorkspaceBasedApplicationsObserver> {
 public:
  explicit WorkspaceBasedApplicationsObserver(std::shared_ptr<Workspace> workspace);
  void start(const std::string& bundleId, std::function<void(bool running)> handler) override;
  void stop() override;
  // Reports the running state when it differs from the one last reported.
  void handleChange(const std::string& bundleId, const std::function<void(bool running)>& handler);

 private:
  const std::shared_ptr<Workspace> workspace;
  // start and stop come from the JavaScript thread; each notification comes
  // on a thread the system picks.
  std::mutex observationMutex;
  std::unique_ptr<Observation> observation;
  std::mutex stateMutex;
  std::optional<bool> isRunning;
};

class DefaultsBasedPortObserver : public PortObserver {
 public:
  explicit DefaultsBasedPortObserver(std::shared_ptr<UserDefaults> defaults);
  void start(std::function<void(std::uint16_t port)> handler) override;
  void stop() override;

 private:
  const std::shared_ptr<UserDefaults> defaults;
  // Started and stopped from the running-applications notifications, on
  // whatever thread they come, and stopped from the JavaScript thread.
  std::mutex observationMutex;
  std::unique_ptr<Observation> observation;
};

// The "serverPort" property of the defaults: the stored object when it is a
// number.
std::optional<DefaultsNumber> serverPort(UserDefaults& defaults);
// NSNumber's unsignedShortValue: the value cut to its low 16 bits.
std::uint16_t unsignedShortValue(const DefaultsNumber& number);

class ServerDiscovery : public std::enable_shared_from_this<ServerDiscovery> {
 public:
  ServerDiscovery(std::string serverBundleId, std::shared_ptr<RunningApplicationsObserver> runningApplicationsObserver,
                  std::shared_ptr<PortObserver> portObserver);
  // With the standard observers: the shared workspace, and the defaults
  // suite of the server (the standard defaults when the suite cannot be made).
  static std::shared_ptr<ServerDiscovery> create(std::string serverBundleId);
  ~ServerDiscovery();

  void start(EventCallback callback);
  // Reports nothing after it returns, and a report in progress has ended.
  void stop();

 private:
  // Where reports pass. Once closed, nothing passes, and closing waits for a
  // report in progress: the system may still deliver a notification on
  // another thread after the observations have ended, and the caller frees
  // its callback context as soon as stop returns.
  class Gate {
   public:
    explicit Gate(EventCallback callback) : callback_(std::move(callback)) {}
    void pass(ServerEvent event);
    void close();

   private:
    std::mutex mutex_;
    bool closed_ = false;
    EventCallback callback_;
  };

  const std::string serverBundleId;
  const std::shared_ptr<RunningApplicationsObserver> runningApplicationsObserver;
  const std::shared_ptr<PortObserver> portObserver;
  std::shared_ptr<Gate> gate_;
};

}  // namespace server_discovery_macos
