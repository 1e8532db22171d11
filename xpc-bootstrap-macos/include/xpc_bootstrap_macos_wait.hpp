// xpc_bootstrap_exchange with the reply wait as a parameter, so that tests
// need not wait the full 5 seconds for a server that never answers.
#pragma once

#include <chrono>
#include <cstdint>

namespace xpc_bootstrap_macos {

inline constexpr std::chrono::milliseconds REPLY_WAIT{5'000};

std::int32_t exchange(const char* clientFingerprint, std::int32_t codeSigningDisabled, char** serverFingerprint,
                      char** error, std::chrono::milliseconds replyWait);

}  // namespace xpc_bootstrap_macos
