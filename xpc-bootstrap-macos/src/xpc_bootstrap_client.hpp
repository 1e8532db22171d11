// One fingerprint exchange with the server's bootstrap service.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "xpc_bootstrap_macos_wait.hpp"

namespace xpc_bootstrap_macos {

inline constexpr const char* SERVICE_NAME = "com.corvantine.Vorn.Halvane.bootstrap";
inline constexpr const char* SERVER_BUNDLE_ID = "com.corvantine.Vorn.Halvane";
inline constexpr const char* SERVER_TEAM_IDENTIFIER = "CVN7H4LV2Q";
// Signed by a certificate that Apple issued, as the server's bundle, by the
// maker's team.
inline constexpr const char* PEER_REQUIREMENT =
    "anchor apple generic and identifier \"com.corvantine.Vorn.Halvane\" and certificate leaf[subject.OU] = "
    "\"CVN7H4LV2Q\"";

struct Reply;  // platform.hpp

// What a reply says: the server's fingerprint or the reason there is none;
// exactly one is set.
std::pair<std::optional<std::string>, std::optional<std::string>> read_reply(const Reply& reply);

// Hands an exchange's outcome over the C interface: 0 with the fingerprint
// in *serverFingerprint, or 1 with the reason in *error (heap copies).
std::int32_t hand_over(std::pair<std::optional<std::string>, std::optional<std::string>> outcome,
                       char** serverFingerprint, char** error);

class XPCBootstrapClient {
 public:
  XPCBootstrapClient() = delete;
  // The server's fingerprint or the reason there is none; at most one is set.
  static std::pair<std::optional<std::string>, std::optional<std::string>> exchangeImpl(
      const std::string& clientFingerprint, bool codeSigningDisabled, std::chrono::milliseconds replyWait = REPLY_WAIT);
};

}  // namespace xpc_bootstrap_macos
