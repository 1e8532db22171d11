// A deadline for one socket operation: the connect, the TLS handshake, the
// write of a frame.
//
//     auto connect = rt::with_io_deadline(limit, [&](auto token) {
//       return socket.async_connect(endpoint, std::move(token));
//     });
//     std::error_code ec = co_await std::move(connect);
//
// How it works: a deadline in the context's shared queue (deadlines.hpp);
// when it runs out, a handler posted to the calling coroutine's executor
// emits a terminal cancellation into the operation's own cancellation
// slot. The operation's end disarms it, so an expiry that was
// already queued when the operation ended cancels nothing. Cancellation of
// the calling coroutine reaches the operation too, as it would without a
// deadline. Cheaper than with_timeout, which races a whole task against a
// timer; with_timeout stays for waits that are not one socket operation.
//
// Outcome: the operation's own error code, except that an operation which
// ended with an error after the deadline cancelled it reports
// asio::error::timed_out. One that completed anyway (the cancellation came
// too late to stop it) reports success. The first cancellation to reach the
// operation is its cause: one from outside that came before the expiry
// keeps the operation's own error, although the deadline passes before the
// operation's end is handled. What the operation yields besides its error
// (bytes written) is dropped.
//
// Threads: the calling coroutine must run on an executor that runs one
// handler at a time (a strand, or an io_context run by one thread) whose
// context is an io_context: the expiry's handler, the operation's
// completion and the coroutine all touch the deadline there without a
// lock. Cancellation of the coroutine must be
// emitted on that executor too, as Asio asks of every cancellation slot.
// Anything else is undefined.
//
// What `start` must do: initiate exactly one asynchronous operation with the
// token it is given, immediately, and return what the initiation returns (an
// awaitable). The token carries the deadline's cancellation slot; an
// operation that uses any other slot, or several operations started with the
// one token, are undefined.
#pragma once

#include <asio.hpp>

#include <memory>
#include <system_error>
#include <utility>

#include "vorn_ipc/runtime/deadlines.hpp"
#include "vorn_ipc/runtime/detail/parking.hpp"

namespace vorn_ipc::rt {

namespace detail {

// What one bounded operation shares with its expiry and with the forwarding
// of its coroutine's cancellation. Every member runs on the executor of the
// coroutine (see above).
class IoDeadline {
 public:
  // The slot the operation is bound to.
  asio::cancellation_slot slot() { return signal_.slot(); }

  // The deadline ran out: cancels the operation unless it has ended or a
  // cancellation from outside has already stopped it.
  void expire() {
    if (!armed_ || cause_ != Cause::None) return;
    cause_ = Cause::Deadline;
    signal_.emit(asio::cancellation_type::terminal);
  }

  // The coroutine was cancelled: passed on unless the operation has ended.
  void forward(asio::cancellation_type type) {
    if (!armed_) return;
    if (cause_ == Cause::None && (type & asio::cancellation_type::terminal) != asio::cancellation_type::none)
      cause_ = Cause::Outside;
    signal_.emit(type);
  }

  // Nothing reaches the operation any more. Also done when the coroutine is
  // destroyed while suspended, after which the operation's cancellation
  // handler may point at objects that are gone.
  void disarm() { armed_ = false; }

  // The operation has ended with `ec`: disarms, and says what the caller
  // sees.
  std::error_code end(std::error_code ec) {
    disarm();
    if (ec && cause_ == Cause::Deadline) return asio::error::timed_out;
    return ec;
  }

 private:
  // What stopped the operation first.
  enum class Cause { None, Deadline, Outside };

  asio::cancellation_signal signal_;
  bool armed_ = true;
  Cause cause_ = Cause::None;
};

}  // namespace detail

// Runs the one operation that `start(token)` initiates for at most `limit`;
// its error code, or asio::error::timed_out when the deadline cut it off.
template <class Start>
Task<std::error_code> with_io_deadline(Clock::duration limit, Start start) {
  auto deadline = std::make_shared<detail::IoDeadline>();
  struct Disarm {
    std::shared_ptr<detail::IoDeadline> deadline;
    ~Disarm() { deadline->disarm(); }
  } disarm_on_exit{deadline};

  auto ex = co_await asio::this_coro::executor;
  Deadline expiry(ex, Clock::now() + limit, [deadline, ex] { asio::post(ex, [deadline] { deadline->expire(); }); });

  // The operation is bound to the deadline's slot, so the coroutine's own
  // cancellation would no longer reach it: it is passed on from here. The
  // coroutine's slot is cleared by Asio when the operation resumes it.
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected())
    outer_slot.assign([deadline](asio::cancellation_type type) { deadline->forward(type); });

  std::error_code ec;
  auto op = start(asio::bind_cancellation_slot(deadline->slot(), asio::redirect_error(asio::use_awaitable, ec)));
  co_await std::move(op);
  expiry.cancel();
  co_return deadline->end(ec);
}

}  // namespace vorn_ipc::rt
