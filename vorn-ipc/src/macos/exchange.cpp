// One fingerprint exchange through the XPC bootstrap module, and what its
// answer means.
#include <string_view>

#include "macos_module_text.hpp"
#include "vorn_ipc/macos/bootstrap.hpp"
#include "vorn_ipc/unicode.hpp"
#include "xpc_bootstrap_macos.h"

namespace vorn_ipc::bootstrap::macos {

namespace {

using Kind = BootstrapError::Kind;

// Frees a text of the module on every path.
struct ModuleText {
  char* text = nullptr;
  ~ModuleText() { xpc_bootstrap_free_string(text); }
};

}  // namespace

Result<std::string, BootstrapError> attempt_bootstrap(AttemptInput input) {
  const std::string& fingerprint = input.certificate.fingerprint;
  // c_str() would end the text at an embedded nul, so the module would see a shorter fingerprint;
  // "ab\0c" is refused with position 2.
  if (auto nul = fingerprint.find('\0'); nul != std::string::npos) {
    return err(BootstrapError(Kind::Protocol, "Invalid fingerprint string: nul byte found in provided data at position: " +
                                                  std::to_string(nul)));
  }
  // A hook given in the input replaces the module's own exchange function.
  ExchangeFunction exchange = input.exchange ? input.exchange : ExchangeFunction(&xpc_bootstrap_exchange);
  ModuleText server;
  ModuleText error;
  // The module answers through the two out-parameters, which ModuleText frees on every return
  // below; code signing is passed as 1 when disabled.
  std::int32_t result =
      exchange(fingerprint.c_str(), input.code_signing_disabled ? 1 : 0, &server.text, &error.text);
  // Any nonzero result is a Connection failure carrying the module's error text, decoded lossily,
  // or a fixed message when it gave none.
  if (result != 0) {
    std::string message =
        error.text ? macos_module_text::utf8_lossy(error.text) : std::string("Unknown XPC bootstrap error");
    metrics::record(input.metrics, "tls_bootstrap_connection_failed", metrics::labels({{"reason", "xpc_error"}}));
    return err(BootstrapError(Kind::Connection, std::move(message)));
  }
  // Success without a server fingerprint is still a Protocol failure.
  if (!server.text) return err(BootstrapError(Kind::Protocol, "XPC returned success but no server fingerprint"));
  // The fingerprint is decoded lossily and lowercased, so "AB12" comes back as "ab12".
  auto server_fingerprint = unicode::to_lower_unicode(macos_module_text::utf8_lossy(server.text));
  metrics::record(input.metrics, "tls_bootstrap_connection_succeeded");
  metrics::record(input.metrics, "tls_code_signing_succeeded", metrics::labels({{"side", "client"}}));
  return server_fingerprint;
}

}  // namespace vorn_ipc::bootstrap::macos
