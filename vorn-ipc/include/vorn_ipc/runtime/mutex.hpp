// The asynchronous mutex.
//
// Contract: lock() and try_lock() may be called from any thread; the lock is
// handed out in the order the waiters queued. A free lock is taken at once,
// without suspending the caller; a taken one parks it until its turn, and its
// wake-up then runs on the waiter's own executor. A parked waiter that is
// cancelled, or whose runtime stops first, passes the lock on. Destroying the
// mutex while it is held or waited for is undefined.
#pragma once

#include <deque>
#include <optional>
#include <utility>

#include "vorn_ipc/runtime/detail/parking.hpp"

namespace vorn_ipc::rt {

// ---------------------------------------------------------------------------
// Asynchronous mutex

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }
    explicit operator bool() const { return mutex_ != nullptr; }
    void unlock() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  template <class... Args>
  explicit AsyncMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits (suspending, never blocking the thread) until the lock is ours.
  // The lock travels to the waiter inside its wake-up as a Guard: if the
  // wake-up is dropped unrun (the waiter's runtime stopped first), the
  // Guard goes with it and passes the lock on.
  Task<Guard> lock() {
    // A free lock needs no trip through the scheduler.
    if (auto free = try_lock()) co_return std::move(*free);
    auto enqueue = [this](std::shared_ptr<detail::Parked<Guard>> waiter) {
      std::unique_lock lock(mutex_);
      if (!locked_) {
        locked_ = true;
        lock.unlock();
        (void)waiter->complete({}, Guard(this));
        return;
      }
      waiters_.push_back(std::move(waiter));
    };
    auto wait = detail::park<Guard>(std::move(enqueue));
    co_return co_await std::move(wait);
  }

  // Takes the lock only if nobody holds it.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  // Hands the lock to the next waiter, or frees it. A waiter that can no
  // longer take it (cancelled, or its runtime gone) drops the Guard it was
  // offered, which comes back here for the next one.
  void release() {
    std::shared_ptr<detail::Parked<Guard>> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    (void)next->complete({}, Guard(this));
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<detail::Parked<Guard>>> waiters_;
  T value_{};
};

}  // namespace vorn_ipc::rt
