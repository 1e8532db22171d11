// How every primitive parks a waiting coroutine: through the execution
// context it runs on, so that when that context is destroyed its parked
// waiters are destroyed with it (exactly like the handlers in its own
// queue), and a later wake-up from another runtime finds them gone instead
// of posting into a dead context. Waits are cancellable through Asio's
// cancellation slots, so `||` with a timer works on them.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vorn_ipc::rt {

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace detail {

class ParkedBase;

// Per execution context: the set of parked waiters and the flag that says the
// context is going away. Shared so that wakers from other threads can hold it
// beyond the context's own life.
class Anchor {
 public:
  void add(std::shared_ptr<ParkedBase> parked);
  void remove(ParkedBase* parked);
  std::mutex& mutex() { return mutex_; }
  bool down_locked() const { return down_; }
  void shut_down();

 private:
  std::mutex mutex_;
  bool down_ = false;
  // Keyed by address: every wake-up removes its waiter, so finding it must
  // not cost more with every other waiter parked beside it.
  std::unordered_map<ParkedBase*, std::shared_ptr<ParkedBase>> parked_;
  friend class ParkedBase;
};

// The service that ties an Anchor to an execution context. Services shut
// down in reverse order of creation, and this one must go first of those
// its waiters use: a wake-up that finds it still up posts to a strand, and a
// strand already shut down destroys the posted handler at once, under the
// anchor's lock; the coroutine frame destroyed with it may wake another
// waiter of the same anchor and so take that lock again. prepare_context
// makes those services before the anchor.
class AnchorService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit AnchorService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), anchor_(std::make_shared<Anchor>()) {}
  void shutdown() override { anchor_->shut_down(); }
  const std::shared_ptr<Anchor>& anchor() const { return anchor_; }

 private:
  std::shared_ptr<Anchor> anchor_;
};

// Makes the services that tasks on `ctx` use (strands, timers, the reactor)
// and then its anchor.
void prepare_context(asio::execution_context& ctx);

template <class Ex>
std::shared_ptr<Anchor> anchor_of(const Ex& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<AnchorService>(ctx)) prepare_context(ctx);
  return asio::use_service<AnchorService>(ctx).anchor();
}

class ParkedBase {
 public:
  virtual ~ParkedBase() = default;
  // Destroys the handler without running it (its context is going away).
  virtual void drop() = 0;
};

// A waiter that expects one value of type T. `complete` hands the value over
// at most once; it returns false when the waiter was already completed,
// cancelled, or its context is gone, in which case the caller keeps the value.
template <class T>
class Parked : public ParkedBase, public std::enable_shared_from_this<Parked<T>> {
 public:
  using Signature = void(std::error_code, T);

  template <class Handler>
  static std::shared_ptr<Parked> park(Handler&& handler) {
    auto ex = asio::get_associated_executor(handler);
    auto self = std::shared_ptr<Parked>(new Parked(anchor_of(ex)));
    auto slot = asio::get_associated_cancellation_slot(handler);
    self->handler_ = std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    self->anchor_->add(self);
    if (slot.is_connected()) {
      std::weak_ptr<Parked> weak = self;
      self->slot_ = slot;
      slot.assign([weak](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto p = weak.lock()) p->complete(asio::error::operation_aborted, T{});
      });
    }
    return self;
  }

  bool complete(std::error_code ec, T value) {
    std::unique_ptr<HolderBase> taken;
    {
      std::lock_guard anchor_lock(anchor_->mutex());
      if (anchor_->down_locked()) return false;
      {
        std::lock_guard lock(mutex_);
        if (!handler_) return false;
        taken = std::move(handler_);
      }
      taken->post(std::move(slot_), ec, std::move(value), std::move(taken));
    }
    anchor_->remove(this);
    return true;
  }

  bool pending() {
    std::lock_guard lock(mutex_);
    return handler_ != nullptr;
  }

  void drop() override {
    std::unique_ptr<HolderBase> taken;
    {
      std::lock_guard lock(mutex_);
      taken = std::move(handler_);
    }
    // Destroyed outside every lock: a coroutine frame's destructors may wake
    // other waiters.
  }

 private:
  explicit Parked(std::shared_ptr<Anchor> anchor) : anchor_(std::move(anchor)) {}

  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual void post(asio::cancellation_slot slot, std::error_code ec, T value,
                      std::unique_ptr<HolderBase> self) = 0;
  };
  // The wake-up. The value is declared after the handler so that, when the
  // wake-up is dropped unrun, the value goes first, while what the
  // handler's coroutine frame keeps alive is still there.
  template <class Handler>
  struct Resume {
    Handler handler;
    asio::cancellation_slot slot;
    std::error_code ec;
    T value;
    void operator()() {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, std::move(value));
    }
  };
  template <class Handler>
  struct Holder : HolderBase {
    explicit Holder(Handler h) : handler(std::move(h)) {}
    void post(asio::cancellation_slot slot, std::error_code ec, T value,
              std::unique_ptr<HolderBase> self) override {
      auto ex = asio::get_associated_executor(handler);
      Handler h = std::move(handler);
      self.reset();
      // Deferred, never run inline (the caller holds locks): a waker on a
      // worker of the waiter's own context keeps the resumption on its
      // thread instead of waking an idle worker for it.
      asio::defer(ex, Resume<Handler>{std::move(h), slot, ec, std::move(value)});
    }
    Handler handler;
  };

  std::shared_ptr<Anchor> anchor_;
  std::mutex mutex_;
  std::unique_ptr<HolderBase> handler_;
  asio::cancellation_slot slot_;
};

// Parks the calling coroutine. `enqueue` receives the new waiter and either
// stores it where a waker will find it or completes it at once.
template <class T, class Enqueue>
Task<T> park(Enqueue enqueue) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, T)>(
      [enqueue = std::move(enqueue)](auto handler) mutable {
        enqueue(Parked<T>::park(std::move(handler)));
      },
      asio::use_awaitable);
}

// Parks like `park`, but hands the error of the completion back with the
// value instead of throwing it, except for cancellation, which still unwinds
// the caller as it does everywhere else.
template <class T, class Enqueue>
Task<std::pair<std::error_code, T>> park_with_error(Enqueue enqueue) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto wait = asio::async_initiate<decltype(token), void(std::error_code, T)>(
      [enqueue = std::move(enqueue)](auto handler) mutable {
        enqueue(Parked<T>::park(std::move(handler)));
      },
      token);
  T value = co_await std::move(wait);
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  co_return std::pair<std::error_code, T>(ec, std::move(value));
}

}  // namespace detail

}  // namespace vorn_ipc::rt
