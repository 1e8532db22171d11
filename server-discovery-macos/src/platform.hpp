// What the discovery needs from the system: the running applications and a
// user-defaults suite, each with key-value observation. On Apple these are
// NSWorkspace and NSUserDefaults (platform_apple.mm); elsewhere the macOS
// emulation (platform_emulated.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace server_discovery_macos {

// An active key-value observation; destroying it ends it.
class Observation {
 public:
  virtual ~Observation() = default;
};

struct RunningApplication {
  std::optional<std::string> bundleIdentifier;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::vector<RunningApplication> running_applications() = 0;
  // Observation of the running applications with the "initial" option
  // alone: `handler` runs once before this returns, then after every change
  // of the list, on whatever thread the system notifies on.
  virtual std::unique_ptr<Observation> observe_running_applications(std::function<void()> handler) = 0;
};

// The shared workspace.
std::shared_ptr<Workspace> shared_workspace();

// A number as NSNumber holds it (a boolean is the integer 0 or 1).
struct DefaultsNumber {
  std::variant<std::int64_t, std::uint64_t, double> value;
};
struct DefaultsOther {};
using DefaultsObject = std::variant<DefaultsNumber, std::string, DefaultsOther>;

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // The object stored under `key`; none when absent.
  virtual std::optional<DefaultsObject> value_for_key(const std::string& key) = 0;
  // Observation of `key` with the "initial" option alone, as above.
  virtual std::unique_ptr<Observation> observe_key(const std::string& key, std::function<void()> handler) = 0;
};

// The defaults of a suite; null when the system declines to make them.
std::shared_ptr<UserDefaults> user_defaults_for_suite(const std::string& suite);
std::shared_ptr<UserDefaults> standard_user_defaults();

}  // namespace server_discovery_macos
