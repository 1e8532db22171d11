/*
 * Exposes the fingerprint exchange over a C interface. xpc_bootstrap_exchange passes REPLY_WAIT to
 * exchange. That function turns a null client fingerprint into an empty one, repairs its UTF-8,
 * runs XPCBootstrapClient::exchangeImpl and passes the outcome to hand_over. hand_over writes
 * malloc'd copies into whichever out pointers are non-null, and callers release them with
 * xpc_bootstrap_free_string.
 */
#include <cstdlib>
#include <cstring>

#include "macos_module_text.hpp"
#include "xpc_bootstrap_client.hpp"
#include "xpc_bootstrap_macos.h"

namespace xpc_bootstrap_macos {

namespace {
char* heap_copy(const std::string& text) {
  // The extra byte holds the terminator, which memcpy copies from c_str(). If malloc fails this
  // returns null, so a 0 result can still leave *serverFingerprint null.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}
}  // namespace

std::int32_t exchange(const char* clientFingerprint, std::int32_t codeSigningDisabled, char** serverFingerprint,
                      char** error, std::chrono::milliseconds replyWait) {
  auto fingerprint = macos_module_text::utf8_lossy(clientFingerprint ? clientFingerprint : "");
  return hand_over(XPCBootstrapClient::exchangeImpl(fingerprint, codeSigningDisabled != 0, replyWait),
                   serverFingerprint, error);
}

std::int32_t hand_over(std::pair<std::optional<std::string>, std::optional<std::string>> outcome,
                       char** serverFingerprint, char** error) {
  auto& [server, reason] = outcome;
  // A returned fingerprint alone decides success.
  if (server) {
    if (serverFingerprint) *serverFingerprint = heap_copy(*server);
    if (error) *error = nullptr;
    return 0;
  }
  if (serverFingerprint) *serverFingerprint = nullptr;
  // If neither side of the outcome is set, this fallback text becomes the error and 1 is still
  // returned.
  if (error) *error = heap_copy(reason.value_or("Unknown error"));
  return 1;
}

}  // namespace xpc_bootstrap_macos

extern "C" {

int32_t xpc_bootstrap_exchange(const char* clientFingerprint, int32_t codeSigningDisabled, char** serverFingerprint,
                               char** error) {
  return xpc_bootstrap_macos::exchange(clientFingerprint, codeSigningDisabled, serverFingerprint, error,
                                       xpc_bootstrap_macos::REPLY_WAIT);
}

void xpc_bootstrap_free_string(char* text) { std::free(text); }

}  // extern "C"
