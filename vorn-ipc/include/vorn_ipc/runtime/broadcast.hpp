// The broadcast channel of fixed capacity.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include "vorn_ipc/runtime/detail/parking.hpp"

namespace vorn_ipc::rt {

// ---------------------------------------------------------------------------
// Broadcast channel of fixed capacity. Sending never blocks; a receiver that
// falls more than `capacity` values behind is told that it lagged; once
// every sender is gone and the queue is drained it is told that the channel
// closed. Built for one receiver, which is all the client needs.

struct Closed {};
struct Lagged {
  std::uint64_t skipped;
};

template <class T>
using RecvResult = std::variant<T, Closed, Lagged>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> queue;
  std::uint64_t skipped = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Parked<RecvResult<T>>> waiter;

  // Called with the lock held; returns what a receiver gets right now, if
  // anything.
  std::optional<RecvResult<T>> take_locked() {
    if (skipped > 0) return RecvResult<T>(Lagged{std::exchange(skipped, 0)});
    if (!queue.empty()) {
      RecvResult<T> r(std::move(queue.front()));
      queue.pop_front();
      return r;
    }
    if (senders == 0) return RecvResult<T>(Closed{});
    return std::nullopt;
  }

  void wake_locked(std::unique_lock<std::mutex>& lock) {
    if (!waiter) return;
    auto r = take_locked();
    if (!r) return;
    auto w = std::move(waiter);
    lock.unlock();
    if (!w->complete({}, *r)) {
      // The waiter went away: put a value back so it is not lost.
      std::lock_guard relock(mutex);
      if (auto* v = std::get_if<T>(&*r)) queue.push_front(std::move(*v));
      else if (auto* l = std::get_if<Lagged>(&*r)) skipped += l->skipped;
    }
  }
};
}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) { add(); }
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // False when no receiver exists; never blocks.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (state_->queue.size() == state_->capacity) {
      state_->queue.pop_front();
      ++state_->skipped;
    }
    state_->queue.push_back(std::move(value));
    state_->wake_locked(lock);
    return true;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) state_->wake_locked(lock);
    lock = {};
    state_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  Task<RecvResult<T>> recv() {
    auto enqueue = [state = state_](std::shared_ptr<detail::Parked<RecvResult<T>>> waiter) {
      std::unique_lock lock(state->mutex);
      state->waiter = std::move(waiter);
      state->wake_locked(lock);
    };
    auto wait = detail::park<RecvResult<T>>(std::move(enqueue));
    co_return co_await std::move(wait);
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx;
  tx.state_ = state;
  tx.add();
  BroadcastReceiver<T> rx;
  rx.state_ = state;
  return {std::move(tx), std::move(rx)};
}

}  // namespace vorn_ipc::rt
