/*
 * Checks that the RPC connection still answers. perform_echo takes the client only through
 * try_lock, sends an "echo" request bounded by a timeout, and accepts only a reply whose data has
 * status "success" and data "echo". monitor repeats that every echo_interval until its
 * cancellation token fires, counting consecutive failures and handing latency, success and the
 * count to the observer. EchoMonitorHandle::restart cancels the current token before spawning a
 * monitor with a new one, while stop only cancels.
 */
#include "vorn_ipc/echo_health.hpp"

#include <cstdio>

namespace vorn_ipc::echo_health {

namespace {

// How a missing or present text member is shown in a failure: None, or
// Some("...") with quotes, backslashes and control characters escaped.
std::string render_optional(const json::Value* member) {
  if (member == nullptr || !member->is_string()) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : member->get_ref<const std::string&>()) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

// Returns null unless `object` is an object with a string member `key`.
const json::Value* string_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

rt::Task<void> monitor(std::shared_ptr<RpcLock> rpc, std::shared_ptr<metrics::EchoObserver> observer,
                       rt::CancellationToken token, Timing timing) {
  std::uint32_t failures = 0;
  for (;;) {
    // The next check comes an interval after the previous one ended.
    auto cancelled = token.wait();
    auto wait = rt::with_timeout(std::move(cancelled), timing.echo_interval);
    if (co_await std::move(wait)) co_return;

    auto start = rt::Clock::now();
    auto check = perform_echo(rpc, timing.echo_timeout);
    auto result = co_await std::move(check);
    auto elapsed = rt::Clock::now() - start;

    // Any success resets the count to 0; an echo skipped because the client was busy counts as a
    // failure.
    failures = result.ok() ? 0 : failures + 1;
    if (observer) {
      metrics::EchoResult echo;
      // The elapsed time covers the whole perform_echo call, including a wait of up to
      // echo_timeout, and is clamped at 0.
      echo.latency_ms = static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
      echo.consecutive_failures = failures;
      echo.success = result.ok();
      observer->on_echo_result(echo);
    }
  }
}

}  // namespace

rt::Task<Result<void, std::string>> perform_echo(std::shared_ptr<RpcLock> rpc, Timing::ms timeout) {
  // There is no waiting for the lock: while another caller holds the client, this check is
  // reported as failed rather than delayed.
  auto guard = rpc->try_lock();
  if (!guard) co_return err(std::string("RPC client busy, skipping echo"));

  auto request = (*guard)->send_request("echo", json::Value("echo"));
  auto timed = rt::with_timeout(std::move(request), timeout);
  auto answer = co_await std::move(timed);
  // An empty result from with_timeout means echo_timeout passed before the reply came.
  if (!answer) co_return err(std::string("Echo timeout"));
  if (!answer->ok()) co_return err("RPC error: " + answer->error().to_string());

  const json::Value& data = answer->value().data;
  const json::Value* status = string_member(data, "status");
  if (status == nullptr || status->get_ref<const std::string&>() != "success")
    co_return err("Echo response status: " + render_optional(status));
  const json::Value* payload = string_member(data, "data");
  if (payload == nullptr || payload->get_ref<const std::string&>() != "echo")
    co_return err("Echo payload mismatch: " + render_optional(payload));
  co_return Result<void, std::string>{};
}

void spawn_echo_monitor(const rt::Executor& ex, std::shared_ptr<RpcLock> rpc,
                        std::shared_ptr<metrics::EchoObserver> observer, rt::CancellationToken token,
                        Timing timing) {
  rt::spawn_detached(ex, monitor(std::move(rpc), std::move(observer), std::move(token), std::move(timing)));
}

void EchoMonitorHandle::stop() {
  if (auto token = std::exchange(cancel_, std::nullopt)) token->cancel();
}

// The old monitor's token is cancelled before a new monitor starts with a fresh token, which
// stop() later cancels.
void EchoMonitorHandle::restart(const rt::Executor& ex) {
  stop();
  rt::CancellationToken token;
  spawn_echo_monitor(ex, rpc_, observer_, token, timing_);
  cancel_ = std::move(token);
}

}  // namespace vorn_ipc::echo_health
