// The one-shot channel.
#pragma once

#include <optional>
#include <utility>

#include "vorn_ipc/runtime/deadlines.hpp"
#include "vorn_ipc/runtime/detail/parking.hpp"

namespace vorn_ipc::rt {

// ---------------------------------------------------------------------------
// One-shot channel: one value from the sender to the receiver. Dropping the
// sender without sending closes the channel, which the receiver sees as
// nullopt.

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;
  std::shared_ptr<Parked<std::optional<T>>> waiter;

  void finish(std::optional<T> v) {
    std::shared_ptr<Parked<std::optional<T>>> w;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
      w = std::move(waiter);
      if (!w) {
        value = std::move(v);
        return;
      }
    }
    w->complete({}, std::move(v));
  }

  // Keeps `w` for the sender, or completes it at once when the channel has
  // closed, in which case it is false.
  bool keep(std::shared_ptr<Parked<std::optional<T>>> w) {
    std::unique_lock lock(mutex);
    if (closed) {
      auto v = std::move(value);
      lock.unlock();
      w->complete({}, std::move(v));
      return false;
    }
    waiter = std::move(w);
    return true;
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }
  void send(T value) {
    if (auto s = std::exchange(state_, nullptr)) s->finish(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  void close() {
    if (auto s = std::exchange(state_, nullptr)) s->finish(std::nullopt);
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  // The value, or nullopt when the sender went away without sending.
  Task<std::optional<T>> recv() {
    auto enqueue = [state = state_](std::shared_ptr<detail::Parked<std::optional<T>>> waiter) {
      (void)state->keep(std::move(waiter));
    };
    auto wait = detail::park<std::optional<T>>(std::move(enqueue));
    co_return co_await std::move(wait);
  }

  // As recv(), bounded by `limit`: the outer optional is empty when the
  // limit ran out first. Cheaper than with_timeout(recv(), limit): the
  // context's shared deadline queue completes the parked waiter itself, and
  // no timer of its own is armed or cancelled per wait.
  Task<std::optional<std::optional<T>>> recv_for(Clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    const auto at = Clock::now() + limit;
    Deadline deadline;
    // The deadline is set before the sender can see the waiter: from then on
    // a value may resume this coroutine on another worker. A waiter completed
    // at once leaves the deadline to the cancel below.
    auto enqueue = [state = state_, &ex, &deadline, at](std::shared_ptr<detail::Parked<std::optional<T>>> waiter) {
      deadline = Deadline(ex, at, [weak = std::weak_ptr<detail::Parked<std::optional<T>>>(waiter)] {
        if (auto w = weak.lock()) w->complete(asio::error::timed_out, std::nullopt);
      });
      (void)state->keep(std::move(waiter));
    };
    auto wait = detail::park_with_error<std::optional<T>>(std::move(enqueue));
    auto [ec, value] = co_await std::move(wait);
    deadline.cancel();
    if (ec == asio::error::timed_out) co_return std::nullopt;
    co_return std::optional<std::optional<T>>(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  OneshotSender<T> tx;
  OneshotReceiver<T> rx;
  tx.state_ = state;
  rx.state_ = state;
  return {std::move(tx), std::move(rx)};
}

}  // namespace vorn_ipc::rt
