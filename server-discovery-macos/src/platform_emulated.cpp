// The discovery's platform over the macOS emulation.
#include <errno.h>

#include "platform.hpp"
#include "vorn_emu/macos.hpp"

namespace server_discovery_macos {

namespace {

namespace emu = vorn_emu::macos;

// Ties the emulated watch to the Observation's lifetime, so the watch is released exactly when
// this object is destroyed.
class EmulatedObservation : public Observation {
 public:
  explicit EmulatedObservation(std::unique_ptr<emu::Watch> watch) : watch_(std::move(watch)) {}

 private:
  std::unique_ptr<emu::Watch> watch_;
};

class EmulatedWorkspace : public Workspace {
 public:
  std::vector<RunningApplication> running_applications() override {
    std::vector<RunningApplication> list;
    // Moves each bundle identifier out of the temporary list the emulation returns.
    for (auto& app : emu::running_applications()) list.push_back({std::move(app.bundle_identifier)});
    return list;
  }
  std::unique_ptr<Observation> observe_running_applications(std::function<void()> handler) override {
    return std::make_unique<EmulatedObservation>(emu::watch_running_applications(std::move(handler), true));
  }
};

// Maps a stored JSON value onto what NSNumber or a string would hold. Unsigned is tested before
// integer because both tests accept an unsigned value, so 18446744073709551615 stays a uint64_t. A
// boolean becomes the integer 0 or 1, and arrays, objects and null become DefaultsOther.
DefaultsObject object_of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return DefaultsNumber{value.get<std::uint64_t>()};
  if (value.is_number_integer()) return DefaultsNumber{value.get<std::int64_t>()};
  if (value.is_number_float()) return DefaultsNumber{value.get<double>()};
  if (value.is_boolean()) return DefaultsNumber{std::int64_t{value.get<bool>() ? 1 : 0}};
  if (value.is_string()) return value.get<std::string>();
  return DefaultsOther{};
}

class EmulatedDefaults : public UserDefaults {
 public:
  explicit EmulatedDefaults(std::string suite) : suite_(std::move(suite)) {}
  std::optional<DefaultsObject> value_for_key(const std::string& key) override {
    auto value = emu::defaults_value(suite_, key);
    // An absent key gives no object, not DefaultsOther.
    if (!value) return std::nullopt;
    return object_of(*value);
  }
  std::unique_ptr<Observation> observe_key(const std::string& key, std::function<void()> handler) override {
    return std::make_unique<EmulatedObservation>(emu::watch_defaults(suite_, key, std::move(handler), true));
  }

 private:
  std::string suite_;
};

}  // namespace

std::shared_ptr<Workspace> shared_workspace() {
  // Gives one workspace per process, built on the first call. Initialisation of a function-local
  // static is thread-safe.
  static const auto workspace = std::make_shared<EmulatedWorkspace>();
  return workspace;
}

std::shared_ptr<UserDefaults> user_defaults_for_suite(const std::string& suite) {
  // A name the emulation rejects gives null, and ServerDiscovery::create then falls back to the
  // standard defaults.
  if (!emu::is_valid_suite_name(suite)) return nullptr;
  return std::make_shared<EmulatedDefaults>(suite);
}

// program_invocation_short_name is the GNU variable that errno.h declares.
std::shared_ptr<UserDefaults> standard_user_defaults() {
  // A program outside a bundle keeps its defaults under its own name.
  return std::make_shared<EmulatedDefaults>(program_invocation_short_name);
}

}  // namespace server_discovery_macos
