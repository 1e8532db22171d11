// The macOS bootstrap reply, from the XPC reply that the server sends (a
// dictionary with "error" and "serverFingerprint" entries of any type, or a
// system error) through the module's C interface to the core's attempt and
// its fingerprint or failure.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "check.hpp"
#include "platform.hpp"
#include "vorn_ipc/macos/bootstrap.hpp"
#include "xpc_bootstrap_client.hpp"

namespace xpc = xpc_bootstrap_macos;
using vorn_ipc::bootstrap::BootstrapError;

namespace {

// An XPC string is a C string: it ends at its first NUL.
std::string c_string(std::string text) {
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

class Dictionary final : public xpc::Dictionary {
 public:
  // Each entry is absent, a string, or of another type (which reads as absent).
  std::optional<std::string> error, fingerprint;
  std::optional<std::string> get_string(const char* key) const override {
    return std::string_view(key) == "error" ? error : std::string_view(key) == "serverFingerprint" ? fingerprint
                                                                                                    : std::nullopt;
  }
};

std::optional<std::string> entry(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return std::nullopt;  // absent
    case 1:
      return std::nullopt;  // present with another type
    default:
      return c_string(input.ConsumeRandomLengthString(256));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Dictionary dictionary;
  xpc::Reply reply;
  if (input.ConsumeBool()) {
    dictionary.error = entry(input);
    dictionary.fingerprint = entry(input);
    reply.dictionary = &dictionary;
  } else {
    reply.error = static_cast<xpc::XpcError>(input.ConsumeIntegralInRange<int>(0, 3));
  }
  vorn_ipc::bootstrap::macos::AttemptInput attempt;
  attempt.certificate.fingerprint = input.ConsumeRandomLengthString(80);
  attempt.code_signing_disabled = input.ConsumeBool();

  const auto outcome = xpc::read_reply(reply);
  check(outcome.first.has_value() != outcome.second.has_value(), "a reply must give exactly one of its two texts");

  bool exchanged = false;
  attempt.exchange = [&](const char*, std::int32_t, char** server, char** error) {
    exchanged = true;
    return xpc::hand_over(outcome, server, error);
  };
  const bool client_has_nul = attempt.certificate.fingerprint.find('\0') != std::string::npos;
  auto result = vorn_ipc::bootstrap::macos::attempt_bootstrap(std::move(attempt));
  check(exchanged != client_has_nul, "a fingerprint with a NUL byte must not be sent, any other must");
  if (result) {
    check(outcome.first.has_value(), "success without a server fingerprint");
  } else {
    auto kind = result.error().kind();
    check(kind == BootstrapError::Kind::Connection || kind == BootstrapError::Kind::Protocol,
          "a reply failure of an unexpected kind");
  }
  return 0;
}
