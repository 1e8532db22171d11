#include "xpc_bootstrap_client.hpp"

#include <memory>
#include <mutex>

#include "macos_module_text.hpp"
#include "platform.hpp"

namespace xpc_bootstrap_macos {

namespace {

// Shared by the exchange and the reply handler; whichever finishes last
// frees it, since the handler may run after the exchange has given up.
struct Cells {
  std::mutex mutex;
  std::optional<std::string> fingerprint;
  std::optional<std::string> error;
};

std::string error_text(XpcError error) {
  switch (error) {
    case XpcError::ConnectionInvalid:
      return "XPC connection invalid";
    case XpcError::ConnectionInterrupted:
      return "XPC connection interrupted";
    case XpcError::TerminationImminent:
      return "XPC service termination imminent";
    case XpcError::Other:
      break;
  }
  return "XPC unknown error";
}

}  // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> read_reply(const Reply& reply) {
  if (!reply.dictionary) return {std::nullopt, error_text(reply.error)};
  // "error" wins over "serverFingerprint".
  if (auto error = reply.dictionary->get_string("error")) return {std::nullopt, macos_module_text::utf8_lossy(*error)};
  if (auto fingerprint = reply.dictionary->get_string("serverFingerprint"))
    return {macos_module_text::utf8_lossy(*fingerprint), std::nullopt};
  return {std::nullopt, "No server fingerprint in reply"};
}

std::pair<std::optional<std::string>, std::optional<std::string>> XPCBootstrapClient::exchangeImpl(
    const std::string& clientFingerprint, bool codeSigningDisabled, std::chrono::milliseconds replyWait) {
  auto connection = create_mach_service_connection(SERVICE_NAME);
  // Without the requirement in place the peer would be unverified, and a
  // fingerprint is never sent to an unverified peer.
  if (!codeSigningDisabled && connection->set_peer_code_signing_requirement(PEER_REQUIREMENT) != 0) {
    connection->cancel();
    return {std::nullopt, "XPC peer code-signing requirement could not be set"};
  }
  connection->activate();

  std::map<std::string, std::string> request{{"clientFingerprint", clientFingerprint}};
  auto semaphore = create_semaphore();
  auto cells = std::make_shared<Cells>();
  connection->send_message_with_reply(request, [cells, semaphore](const Reply& reply) {
    auto outcome = read_reply(reply);
    {
      std::lock_guard lock(cells->mutex);
      cells->fingerprint = std::move(outcome.first);
      cells->error = std::move(outcome.second);
    }
    semaphore->signal();
  });

  bool replied = semaphore->wait(replyWait);
  connection->cancel();
  if (!replied) return {std::nullopt, "XPC bootstrap timed out"};
  std::lock_guard lock(cells->mutex);
  return {cells->fingerprint, cells->error};
}

}  // namespace xpc_bootstrap_macos
