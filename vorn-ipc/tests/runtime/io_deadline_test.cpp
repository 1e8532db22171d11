// The deadline of one socket operation, on an io_context that only the test's
// thread runs, so every step happens in a known order.
#include "vorn_ipc/runtime/io_deadline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

using Local = asio::local::stream_protocol;

// What the deadline decides, step by step, with the operation reduced to the
// cancellations it receives through its slot.
TEST(IoDeadline, DecidesWhatTheOperationReceivesAndTheCallerSees) {
  enum class Step { Expire, CancelFromOutside };
  const std::error_code ok;
  const std::error_code aborted = asio::error::operation_aborted;
  const std::error_code eof = asio::error::eof;
  const std::error_code timed_out = asio::error::timed_out;
  struct Case {
    const char* what;
    std::vector<Step> before_end;
    std::error_code operation_ends_with;
    std::vector<Step> after_end;
    std::size_t cancellations_received;
    std::error_code caller_sees;
  } cases[] = {
      {"expiry cuts the operation off", {Step::Expire}, aborted, {}, 1, timed_out},
      {"expiry comes too late to stop it", {Step::Expire}, ok, {}, 1, ok},
      {"the operation fails on its own", {}, eof, {}, 0, eof},
      {"an expiry queued before the end", {}, ok, {Step::Expire}, 0, ok},
      {"cancelled from outside", {Step::CancelFromOutside}, aborted, {}, 1, aborted},
      {"outside cancellation after the end", {}, ok, {Step::CancelFromOutside}, 0, ok},
      // The deadline passes while the end that an outside cancellation
      // brought waits to be handled: it is not the cause.
      {"cancelled from outside, then expired", {Step::CancelFromOutside, Step::Expire}, aborted, {}, 1, aborted},
      {"expired, then cancelled from outside", {Step::Expire, Step::CancelFromOutside}, aborted, {}, 2, timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt::detail::IoDeadline deadline;
    std::vector<asio::cancellation_type> received;
    deadline.slot().assign([&](asio::cancellation_type type) { received.push_back(type); });
    auto apply = [&](Step step) {
      if (step == Step::Expire) deadline.expire();
      else deadline.forward(asio::cancellation_type::terminal);
    };
    for (auto step : c.before_end) apply(step);
    auto seen = deadline.end(c.operation_ends_with);
    for (auto step : c.after_end) apply(step);
    EXPECT_EQ(received.size(), c.cancellations_received);
    for (auto type : received) EXPECT_EQ(type, asio::cancellation_type::terminal);
    EXPECT_EQ(seen, c.caller_sees);
  }
}

// One read of a socket whose peer the case prepares, bounded by `limit`.
rt::Task<std::error_code> bounded_read(Local::socket& socket, rt::Clock::duration limit) {
  std::array<char, 16> buffer;
  auto read = rt::with_io_deadline(
      limit, [&](auto token) { return socket.async_read_some(asio::buffer(buffer), std::move(token)); });
  auto ec = co_await std::move(read);
  co_return ec;
}

struct Outcome {
  std::optional<std::error_code> ec;
  void operator()(std::exception_ptr failure, std::error_code result) {
    if (!failure) ec = result;
  }
};

// Runs the context until the read has ended, then tells whether its
// deadline is still set. The context's shared timer may stay armed until
// its time: it serves every deadline of the context and is re-armed only
// when it fires.
bool ends_and_leaves_no_deadline(asio::io_context& ctx, const Outcome& outcome) {
  while (!outcome.ec && ctx.run_one() > 0) {
  }
  ctx.poll();
  return rt::detail::deadlines_of(ctx.get_executor())->size() == 0;
}

TEST(IoDeadline, BoundsARealRead) {
  enum class Peer { SendsNothing, Sends, Closes };
  struct Case {
    const char* what;
    Peer peer;
    rt::Clock::duration limit;
    std::error_code caller_sees;
  } cases[] = {
      {"nothing arrives", Peer::SendsNothing, 0ms, asio::error::timed_out},
      {"data arrives in time", Peer::Sends, 1h, {}},
      {"the peer closes", Peer::Closes, 1h, asio::error::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx;
    Local::socket ours(ctx), theirs(ctx);
    asio::local::connect_pair(ours, theirs);
    if (c.peer == Peer::Sends) asio::write(theirs, asio::buffer(std::string("x")));
    if (c.peer == Peer::Closes) theirs.close();

    Outcome outcome;
    asio::co_spawn(ctx, bounded_read(ours, c.limit), std::ref(outcome));
    EXPECT_TRUE(ends_and_leaves_no_deadline(ctx, outcome)) << "the deadline was left set";
    ASSERT_TRUE(outcome.ec);
    EXPECT_EQ(*outcome.ec, c.caller_sees);
  }
}

TEST(IoDeadline, CancellationFromOutsideStillReachesTheOperation) {
  asio::io_context ctx;
  Local::socket ours(ctx), theirs(ctx);
  asio::local::connect_pair(ours, theirs);
  asio::cancellation_signal outside;
  Outcome outcome;
  asio::co_spawn(ctx, bounded_read(ours, 1h), asio::bind_cancellation_slot(outside.slot(), std::ref(outcome)));
  ctx.poll();
  ASSERT_FALSE(outcome.ec) << "the read should be waiting";

  outside.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(ends_and_leaves_no_deadline(ctx, outcome)) << "the deadline was left set";
  ASSERT_TRUE(outcome.ec);
  EXPECT_EQ(*outcome.ec, asio::error::operation_aborted);
}

// The coroutine's cancellation slot outlives a context destroyed with the
// read pending; cancelling through it later must not reach the read's
// cancellation handler, which points into the gone context.
rt::Task<void> read_from_own_pair() {
  auto ex = co_await asio::this_coro::executor;
  Local::socket ours(ex), theirs(ex);
  asio::local::connect_pair(ours, theirs);
  auto read = bounded_read(ours, 1h);
  co_await std::move(read);
}

TEST(IoDeadline, ACoroutineDestroyedWithItsContextLeavesNothingToCancel) {
  asio::cancellation_signal outside;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, read_from_own_pair(), asio::bind_cancellation_slot(outside.slot(), asio::detached));
    ctx.poll();
  }
  outside.emit(asio::cancellation_type::terminal);
}

}  // namespace
