// Deadlines that share one timer: every deadline set on an io_context joins
// one queue, ordered by time, whose single timer waits for the earliest.
//
//     rt::Deadline deadline(ex, rt::Clock::now() + limit, [weak] { ... });
//     ...
//     deadline.cancel();  // or let it go out of scope
//
// Why: a timer of its own per wait re-arms the kernel's timer and sends a
// cancelled completion through the context's queue whenever the wait ends
// early, which is almost always. Waits that share one limit end their
// deadlines in the order they set them, so the queue's timer is re-armed
// only when it fires, or when a deadline earlier than every other is set.
//
// Threads: a Deadline may be set, cancelled and destroyed on any thread. Its
// expiry runs on a thread that runs the io_context, outside every lock of
// the queue, at most once, and never for a deadline cancelled before it was
// due. It may still run after cancel() has returned when it had been taken
// from the queue just before, so it holds weakly (or checks) whatever it
// acts on. An expiry must not block; it may set or cancel deadlines.
//
// The context's end: when the io_context shuts down, the deadlines still set
// are dropped without running, and deadlines set later never run. The
// executor's context must be an asio::io_context; any other is undefined.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "vorn_ipc/runtime/detail/parking.hpp"

namespace vorn_ipc::rt {

namespace detail {

class Expiry {
 public:
  virtual ~Expiry() = default;
  virtual void fire() = 0;
};

template <class F>
class ExpiryOf final : public Expiry {
 public:
  explicit ExpiryOf(F f) : f_(std::move(f)) {}
  void fire() override { f_(); }

 private:
  F f_;
};

class DeadlineQueue : public std::enable_shared_from_this<DeadlineQueue> {
 public:
  // Ties break by the order of setting, so equal times run first come,
  // first served.
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  explicit DeadlineQueue(asio::io_context& ctx) : timer_(std::in_place, ctx) {}

  // Nothing when the context has shut down: the expiry is dropped.
  std::optional<Key> add(Clock::time_point at, std::shared_ptr<Expiry> expiry) {
    std::lock_guard lock(mutex_);
    if (!timer_) return std::nullopt;
    Key key{at, next_++};
    entries_.emplace(key, std::move(expiry));
    if (!armed_ || at < *armed_) arm_locked(at);
    return key;
  }

  // The timer stays as it is: when it fires early for nothing, it is
  // re-armed for what is left then.
  void remove(const Key& key) {
    std::shared_ptr<Expiry> gone;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }

  void shut_down() {
    std::map<Key, std::shared_ptr<Expiry>> taken;
    std::optional<asio::steady_timer> timer;
    {
      std::lock_guard lock(mutex_);
      taken.swap(entries_);
      timer.swap(timer_);
      armed_.reset();
    }
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  void arm_locked(Clock::time_point at) {
    armed_ = at;
    const std::uint64_t generation = ++generation_;
    timer_->expires_at(at);
    timer_->async_wait([weak = weak_from_this(), generation](std::error_code ec) {
      if (ec) return;  // re-armed earlier, or the context is going
      if (auto self = weak.lock()) self->expired(generation);
    });
  }

  void expired(std::uint64_t generation) {
    std::vector<std::shared_ptr<Expiry>> due;
    {
      std::lock_guard lock(mutex_);
      // A wait replaced by an earlier one may already have completed.
      if (!timer_ || generation != generation_) return;
      armed_.reset();
      const auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      if (!entries_.empty()) arm_locked(entries_.begin()->first.first);
    }
    for (auto& expiry : due) expiry->fire();
  }

  std::mutex mutex_;
  std::optional<asio::steady_timer> timer_;  // empty once shut down
  std::optional<Clock::time_point> armed_;   // when the timer's wait ends
  std::uint64_t generation_ = 0;             // of the timer's current wait
  std::uint64_t next_ = 0;
  std::map<Key, std::shared_ptr<Expiry>> entries_;
};

class DeadlineService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit DeadlineService(asio::io_context& ctx)
      : asio::execution_context::service(ctx), queue_(std::make_shared<DeadlineQueue>(ctx)) {}
  void shutdown() override { queue_->shut_down(); }
  const std::shared_ptr<DeadlineQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<DeadlineQueue> queue_;
};

template <class Ex>
std::shared_ptr<DeadlineQueue> deadlines_of(const Ex& ex) {
  // Every context of ours is an io_context (see the contract above).
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  return asio::use_service<DeadlineService>(io).queue();
}

}  // namespace detail

class Deadline {
 public:
  Deadline() = default;
  // Runs `expire()` once `at` has come, unless cancelled first.
  template <class Ex, class F>
  Deadline(const Ex& ex, Clock::time_point at, F expire) : queue_(detail::deadlines_of(ex)) {
    key_ = queue_->add(at, std::make_shared<detail::ExpiryOf<F>>(std::move(expire)));
  }
  Deadline(Deadline&& o) noexcept : queue_(std::move(o.queue_)), key_(std::exchange(o.key_, std::nullopt)) {}
  Deadline& operator=(Deadline&& o) noexcept {
    if (this != &o) {
      cancel();
      queue_ = std::move(o.queue_);
      key_ = std::exchange(o.key_, std::nullopt);
    }
    return *this;
  }
  ~Deadline() { cancel(); }

  void cancel() {
    if (key_) queue_->remove(*key_);
    key_.reset();
    queue_.reset();
  }

 private:
  std::shared_ptr<detail::DeadlineQueue> queue_;
  std::optional<detail::DeadlineQueue::Key> key_;
};

}  // namespace vorn_ipc::rt
