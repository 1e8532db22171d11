// One bootstrap attempt over the server's named pipe.
#include <algorithm>
#include <chrono>

#include "vorn_ipc/json.hpp"
#include "vorn_ipc/unicode.hpp"
#include "vorn_ipc/windows/authenticode.hpp"
#include "vorn_ipc/windows/bootstrap.hpp"
#include "vorn_ipc/windows/discovery.hpp"
#include "win32.hpp"
#include "win32_text.hpp"

namespace vorn_ipc::bootstrap::windows {

namespace {

using Clock = std::chrono::steady_clock;
using metrics::labels;
using metrics::record;

// Moves exactly `len` bytes through the pipe, or fails. The handle is
// overlapped so that every transfer is bounded by `deadline`: a pending
// transfer past it is cancelled, and we wait for the cancellation to land
// because the OVERLAPPED must outlive the transfer.
Result<void, BootstrapError> transfer_all(HANDLE pipe, HANDLE event, bool writing, std::uint8_t* data,
                                          std::size_t len, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < len) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    // Capped at 2^30 bytes so each request fits a DWORD; longer buffers take several rounds.
    auto chunk = static_cast<DWORD>(std::min<std::size_t>(len - done, 1u << 30));
    // No byte count is passed with an OVERLAPPED; the count comes from GetOverlappedResult below,
    // whether the call finished at once or after the wait.
    BOOL ok = writing ? WriteFile(pipe, data + done, chunk, nullptr, &ov) : ReadFile(pipe, data + done, chunk, nullptr, &ov);
    if (!ok) {
      DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return err(BootstrapError::io(win32::io_error(error)));
      // Rounded up: a wait of whole milliseconds must not end before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // Once the deadline has passed, the clamped zero turns the wait into a poll.
      DWORD wait = WaitForSingleObject(event, static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0)));
      if (wait != WAIT_OBJECT_0) {
        // A timeout is reported as ERROR_TIMEOUT; any other wait outcome carries the wait's own
        // last error.
        DWORD wait_error = wait == WAIT_TIMEOUT ? DWORD(ERROR_TIMEOUT) : GetLastError();
        CancelIoEx(pipe, &ov);
        DWORD ignored = 0;
        GetOverlappedResult(pipe, &ov, &ignored, TRUE);
        return err(BootstrapError::io(win32::io_error(wait_error)));
      }
    }
    DWORD moved = 0;
    if (!GetOverlappedResult(pipe, &ov, &moved, FALSE))
      return err(BootstrapError::io(win32::io_error(GetLastError())));
    // A transfer of zero bytes would loop forever, so it fails the call instead.
    if (moved == 0)
      return err(BootstrapError::io(IoError::other(writing ? "failed to write whole buffer" : "failed to fill whole buffer")));
    done += moved;
  }
  return {};
}

}  // namespace

// Opens the named pipe, checks the server process's identity and, unless disabled, its code
// signature. It then writes a length-prefixed JSON request and reads a length-prefixed reply. The
// first failing step returns its error.
Result<std::string, BootstrapError> attempt_bootstrap(const std::string& pipe_name,
                                                      const cert::ClientCertificate& client_cert,
                                                      const std::shared_ptr<metrics::MetricsSink>& metrics,
                                                      bool code_signing_disabled, std::chrono::milliseconds io_limit) {
  using Kind = BootstrapError::Kind;
  const std::string path = "\\\\.\\pipe\\" + pipe_name;
  auto connection_failed = [&](DWORD code) {
    record(metrics, "tls_bootstrap_connection_failed", labels({{"reason", "pipe_error"}}));
    return err(BootstrapError(Kind::Connection, path + ": " + win32::io_error(code).text()));
  };

  // A name is one path component: separators would reach past the pipe
  // namespace, and a NUL cannot be passed to the system at all.
  if (pipe_name.find_first_of(std::string_view("\\/\0", 3)) != std::string::npos)
    return connection_failed(ERROR_INVALID_NAME);
  win32::WString wide_path = win32::to_wide(path);
  // The overlapped flag is what lets transfer_all bound each transfer. OPEN_EXISTING makes the
  // open fail when no pipe of that name exists.
  HANDLE raw = CreateFileW(wide_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return connection_failed(GetLastError());
  // The guard closes the pipe on every return below.
  win32::HandleGuard pipe(raw);

  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &pid)) {
    DWORD code = GetLastError();
    record(metrics, "tls_server_pid_verification_failed", labels({{"reason", "verification_error"}}));
    return err(BootstrapError(Kind::Connection,
                              "Failed to get server process ID from pipe: " + win32::io_error(code).text()));
  }
  record(metrics, "tls_bootstrap_connection_succeeded");

  if (!code_signing_disabled) {
    // The reason starts as a failure, so a server whose image path cannot be found is refused.
    // Only a Valid result gives the empty reason that lets the attempt go on.
    std::string reason = "verification_error";
    if (auto image = server_discovery::windows::process_image_path(pid))
      reason = std::string(authenticode::verify_authenticode(*image).reason());
    if (!reason.empty()) {
      record(metrics, "tls_code_signing_failed", labels({{"side", "client"}, {"reason", reason}}));
      return err(BootstrapError(Kind::CodeSigning,
                                "Server code signature verification failed for PID " + std::to_string(pid)));
    }
  }
  // Recorded on both paths, including when signing checks are disabled.
  record(metrics, "tls_code_signing_succeeded", labels({{"side", "client"}}));

  json::Value request = json::Value::object();
  request["fingerprint"] = client_cert.fingerprint;
  auto body = json::dump(request);
  if (!body) return err(BootstrapError(Kind::Protocol, "Failed to serialize request: " + body.error().message));

  HANDLE raw_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!raw_event) return err(BootstrapError::io(win32::io_error(GetLastError())));
  win32::HandleGuard event(raw_event);
  // One deadline covers all four transfers, so io_limit bounds the whole exchange rather than each
  // transfer.
  const auto deadline = Clock::now() + io_limit;

  auto body_len = static_cast<std::uint32_t>(body->size());
  // Little-endian length prefix: a 300-byte body gives 2C 01 00 00.
  std::uint8_t header[4] = {static_cast<std::uint8_t>(body_len), static_cast<std::uint8_t>(body_len >> 8),
                            static_cast<std::uint8_t>(body_len >> 16), static_cast<std::uint8_t>(body_len >> 24)};
  if (auto r = transfer_all(pipe.get(), event.get(), true, header, 4, deadline); !r) return err(std::move(r).error());
  if (auto r = transfer_all(pipe.get(), event.get(), true, reinterpret_cast<std::uint8_t*>(body->data()), body->size(),
                            deadline);
      !r)
    return err(std::move(r).error());

  std::uint8_t length_bytes[4] = {};
  if (auto r = transfer_all(pipe.get(), event.get(), false, length_bytes, 4, deadline); !r)
    return err(std::move(r).error());
  auto length = bootstrap_reply_length(length_bytes);
  // The length is checked against the maximum before the reply buffer is allocated.
  if (!length) return err(std::move(length).error());
  const std::uint32_t n = *length;
  // A zero length leaves the buffer empty, and the read loop below does nothing.
  std::string response(n, '\0');
  if (auto r = transfer_all(pipe.get(), event.get(), false, reinterpret_cast<std::uint8_t*>(response.data()), n,
                            deadline);
      !r)
    return err(std::move(r).error());

  return read_bootstrap_reply(response);
}

Result<std::uint32_t, BootstrapError> bootstrap_reply_length(const std::uint8_t (&bytes)[4]) {
  // Little-endian, matching the request header: 2C 01 00 00 reads as 300.
  std::uint32_t n = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                    std::uint32_t{bytes[3]} << 24;
  if (n > MAX_BOOTSTRAP_RESPONSE_LEN)
    return err(BootstrapError(BootstrapError::Kind::Protocol, "Response length too large: " + std::to_string(n) + " bytes"));
  return n;
}

Result<std::string, BootstrapError> read_bootstrap_reply(std::string_view response) {
  using Kind = BootstrapError::Kind;
  auto parsed = json::parse(response);
  if (!parsed) return err(BootstrapError(Kind::Protocol, "Invalid JSON response: " + parsed.error().message));
  const json::Value& reply = *parsed;
  // A reply that is not an object gets the same message as one without a string fingerprint.
  if (!reply.is_object()) return err(BootstrapError(Kind::Protocol, "Missing fingerprint in response"));
  auto fingerprint = reply.find("fingerprint");
  if (fingerprint == reply.end() || !fingerprint->is_string())
    return err(BootstrapError(Kind::Protocol, "Missing fingerprint in response"));
  // The fingerprint is returned lowercased, including non-ASCII letters.
  return unicode::to_lower_unicode(fingerprint->get<std::string>());
}

}  // namespace vorn_ipc::bootstrap::windows
