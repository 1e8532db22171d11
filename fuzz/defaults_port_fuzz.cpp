// The defaults' "serverPort" object as another process may have stored it
// (a number of any kind and size, a string, something else, or nothing) to
// the port that the discovery reports.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "check.hpp"
#include "platform.hpp"
#include "server_discovery.hpp"

namespace sd = server_discovery_macos;

namespace {

// Answers only the server port key, with whatever the run put in stored; any other key reads as
// absent, and observing returns null, so no change is ever reported.
class Defaults final : public sd::UserDefaults {
 public:
  std::optional<sd::DefaultsObject> stored;
  std::optional<sd::DefaultsObject> value_for_key(const std::string& key) override {
    return key == sd::SERVER_PORT_KEY ? stored : std::nullopt;
  }
  std::unique_ptr<sd::Observation> observe_key(const std::string&, std::function<void()>) override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Defaults defaults;
  // Case 0 leaves nothing stored, 1 and 2 store a signed or unsigned 64-bit integer, 3 a double
  // from raw bits, 4 a string of up to 32 characters, and 5 an object of another kind.
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      break;
    case 1:
      defaults.stored = sd::DefaultsNumber{input.ConsumeIntegral<std::int64_t>()};
      break;
    case 2:
      defaults.stored = sd::DefaultsNumber{input.ConsumeIntegral<std::uint64_t>()};
      break;
    case 3: {
      // Every bit pattern: NaNs, infinities, subnormals, huge magnitudes.
      auto bits = input.ConsumeIntegral<std::uint64_t>();
      double value;
      std::memcpy(&value, &bits, sizeof value);
      defaults.stored = sd::DefaultsNumber{value};
      break;
    }
    case 4:
      defaults.stored = input.ConsumeRandomLengthString(32);
      break;
    default:
      defaults.stored = sd::DefaultsOther{};
  }

  // serverPort must give a number exactly when a number is stored: nothing, a string or another
  // object give none.
  auto number = sd::serverPort(defaults);
  const bool is_number = defaults.stored && std::holds_alternative<sd::DefaultsNumber>(*defaults.stored);
  check(number.has_value() == is_number, "a port read from something that is not a number, or none from a number");
  if (!number) return 0;
  // Integers must keep only their low 16 bits, so 65537 gives port 1 and -1 gives 65535; doubles
  // meet no check beyond this conversion running without an abort.
  const std::uint16_t port = sd::unsignedShortValue(*number);
  if (auto* whole = std::get_if<std::int64_t>(&number->value))
    check(port == static_cast<std::uint16_t>(*whole), "an integer is not cut to its low 16 bits");
  if (auto* whole = std::get_if<std::uint64_t>(&number->value))
    check(port == static_cast<std::uint16_t>(*whole), "an integer is not cut to its low 16 bits");
  return 0;
}
