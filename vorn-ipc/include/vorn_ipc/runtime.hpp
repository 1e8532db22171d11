// The asynchronous vocabulary the client is built from: a multi-threaded
// runtime, spawned tasks (detached or abortable), an asynchronous mutex, a
// one-shot channel, the server-event broadcast channel, a watch channel of a
// generation number, a cancellation token, time limits and the pool for
// blocking jobs.
//
// Every primitive parks a waiting coroutine in a way that is tied to the
// execution context the coroutine runs on: when that context is destroyed,
// its parked waiters are destroyed with it (exactly like the handlers in its
// own queue), and a later wake-up from another runtime finds them gone
// instead of posting into a dead context. Waits are cancellable through
// Asio's cancellation slots, so `||` with a timer and task abortion both work.
#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace vorn_ipc::rt {

using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace detail {

class ParkedBase;

// Something bound to an execution context that must let go of its I/O
// objects (strands, sockets) while that context is being destroyed, because
// none of them may be destroyed after it.
class ContextBound {
 public:
  virtual ~ContextBound() = default;
  virtual void release_io() = 0;
};

// Per execution context: the set of parked waiters and the flag that says the
// context is going away. Shared so that wakers from other threads can hold it
// beyond the context's own life.
class Anchor {
 public:
  // Runs `post` under the anchor's lock if the context is still alive. The
  // lock makes the context's destruction wait for a post in flight.
  template <class F>
  bool run_if_alive(F&& post) {
    std::lock_guard lock(mutex_);
    if (down_) return false;
    post();
    return true;
  }
  void add(std::shared_ptr<ParkedBase> parked);
  void remove(ParkedBase* parked);
  // Registers `bound` to be released when the context goes away; false when
  // it already has.
  bool bind(std::weak_ptr<ContextBound> bound);
  std::mutex& mutex() { return mutex_; }
  bool down_locked() const { return down_; }
  void shut_down();

 private:
  std::mutex mutex_;
  bool down_ = false;
  std::unordered_set<std::shared_ptr<ParkedBase>> parked_;
  std::vector<std::weak_ptr<ContextBound>> bound_;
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

// Completes `waiter` with "timed out" once `timer` expires, unless something
// else completed it first. The timer belongs to the waiter's coroutine, which
// cancels it once it has resumed.
template <class T>
void arm_deadline(asio::steady_timer& timer, const std::shared_ptr<Parked<T>>& waiter) {
  timer.async_wait([weak = std::weak_ptr<Parked<T>>(waiter)](std::error_code ec) {
    if (ec) return;
    if (auto w = weak.lock()) w->complete(asio::error::timed_out, T{});
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Runtime

class Runtime {
 public:
  // Starts one worker thread running `body`; throws when the system refuses.
  using WorkerStarter = std::function<std::thread(std::function<void()> body)>;
  // As many workers as the process has CPUs it may run on.
  static constexpr unsigned PER_CPU = ~0u;

  // `worker_threads` 0 makes a runtime that only the thread calling run()
  // drives. Throws std::system_error, with nothing left running, when a
  // worker cannot be started.
  explicit Runtime(unsigned worker_threads = PER_CPU, WorkerStarter start = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }

  // Runs a task to completion from a thread that is not one of this
  // runtime's workers. Exceptions of the task are rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    auto future = asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future);
    return future.get();
  }

  // Runs a task to completion, driving the runtime on the calling thread
  // (beside its workers, if it has any) until the task has finished.
  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future);
    // The task's completion is itself a handler that runs here, so each
    // round either finishes the task or waits for the next event.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (context_.run_one() == 0) break;  // stopped: the future says why
    }
    return future.get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// How many CPUs this process may run on (its affinity), at least 1.
unsigned usable_cpus();

// ---------------------------------------------------------------------------
// Tasks

// Starts a task on its own strand of `ex`; nobody waits for it.
template <class Ex>
void spawn_detached(const Ex& ex, Task<void> task) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), asio::detached);
}

// The handle of a task that can be aborted: abort() requests terminal
// cancellation, which takes effect at the task's next suspension point.
// Dropping the handle leaves the task running.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool finished() const { return state_ && state_->finished.load(); }
  explicit operator bool() const { return state_ != nullptr; }

  template <class Ex>
  friend TaskHandle spawn_abortable(const Ex& ex, Task<void> task);

 private:
  struct State : detail::ContextBound {
    asio::cancellation_signal signal;
    std::mutex mutex;
    std::optional<Executor> strand;  // let go when its context goes away
    std::shared_ptr<detail::Anchor> anchor;
    std::atomic<bool> finished{false};
    void release_io() override {
      std::lock_guard lock(mutex);
      strand.reset();
    }
  };
  std::shared_ptr<State> state_;
};

template <class Ex>
TaskHandle spawn_abortable(const Ex& ex, Task<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<TaskHandle::State>();
  Executor strand = asio::make_strand(ex);
  handle.state_->strand = strand;
  handle.state_->anchor = detail::anchor_of(ex);
  handle.state_->anchor->bind(handle.state_);
  auto state = handle.state_;
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr) { state->finished = true; }));
  return handle;
}

// True once the running coroutine has been asked to stop.
inline Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

inline Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {
// asio's `||` flattens a variant result into its own variant, so a value is
// boxed before it races the timer. A failure is boxed too: `||` waits for
// the first operation to *succeed*, so a task that throws would otherwise
// lose the race to the timer and be reported as timed out, late.
template <class T>
struct Boxed {
  std::optional<T> value;
  std::exception_ptr failure;
};
template <class T>
Task<Boxed<T>> boxed(Task<T> task) {
  Boxed<T> out;
  try {
    out.value.emplace(co_await std::move(task));
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}
inline Task<Boxed<bool>> boxed(Task<void> task) {
  Boxed<bool> out;
  try {
    co_await std::move(task);
    out.value = true;
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}
}  // namespace detail

// Runs `task` for at most `limit`; nullopt when the limit ran out first (the
// task is then cancelled). What the task throws is rethrown at once.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto boxed = detail::boxed(std::move(task));
  auto race = std::move(boxed) || timer.async_wait(asio::use_awaitable);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return std::nullopt;
  auto& box = std::get<0>(r);
  if (box.failure) std::rethrow_exception(box.failure);
  co_return std::move(box.value);
}

// Same for a task without a value: false when the limit ran out first.
inline Task<bool> with_timeout(Task<void> task, Clock::duration limit) {
  auto limited = with_timeout(detail::boxed(std::move(task)), limit);
  auto r = co_await std::move(limited);
  if (!r) co_return false;
  if (r->failure) std::rethrow_exception(r->failure);
  co_return true;
}

namespace detail {
// The pool for blocking jobs of an execution context, made on first use and
// joined when the context goes away (each job is bounded by its own limits).
class BlockingPoolService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  static constexpr unsigned THREADS = 8;
  explicit BlockingPoolService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), pool_(THREADS) {}
  void shutdown() override {
    pool_.stop();
    pool_.join();
  }
  asio::thread_pool& pool() { return pool_; }

 private:
  asio::thread_pool pool_;
};
}  // namespace detail

// Runs a blocking function on the pool of the caller's runtime and waits for
// its result. If the waiter is cancelled (a time limit ran out) the job is
// abandoned, not interrupted: it runs to its end and its result is dropped.
// What the job throws is rethrown to the waiter; it never reaches the pool's
// thread, where it would end the process.
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F job) {
  using R = std::invoke_result_t<F>;
  static_assert(std::is_default_constructible_v<R>, "blocking results must be default-constructible");
  using Outcome = std::pair<std::exception_ptr, R>;
  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<detail::BlockingPoolService>(asio::query(ex, asio::execution::context)).pool();
  auto enqueue = [&pool, job = std::move(job)](std::shared_ptr<detail::Parked<Outcome>> waiter) mutable {
    asio::post(pool, [waiter = std::move(waiter), job = std::move(job)]() mutable {
      Outcome outcome;
      try {
        outcome.second = job();
      } catch (...) {
        outcome.first = std::current_exception();
      }
      waiter->complete({}, std::move(outcome));
    });
  };
  auto wait = detail::park<Outcome>(std::move(enqueue));
  auto outcome = co_await std::move(wait);
  if (outcome.first) std::rethrow_exception(outcome.first);
  co_return std::move(outcome.second);
}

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
  // limit ran out first. Cheaper than with_timeout(recv(), limit): one timer
  // completes the parked waiter itself, with no task racing another.
  Task<std::optional<std::optional<T>>> recv_for(Clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto enqueue = [state = state_, &timer](std::shared_ptr<detail::Parked<std::optional<T>>> waiter) {
      auto kept = waiter;
      if (state->keep(std::move(waiter))) detail::arm_deadline(timer, kept);
    };
    auto wait = detail::park_with_error<std::optional<T>>(std::move(enqueue));
    auto [ec, value] = co_await std::move(wait);
    timer.cancel();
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

// ---------------------------------------------------------------------------
// Watch channel of a generation number: one sender publishes, every receiver
// can read the latest value and wait for the next publication.

class GenerationReceiver;

namespace detail {
struct WatchState {
  std::mutex mutex;
  std::uint64_t value = 0;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<std::shared_ptr<Parked<bool>>> waiters;

  void wake_all(std::unique_lock<std::mutex>& lock, bool alive) {
    auto ws = std::move(waiters);
    waiters.clear();
    lock.unlock();
    for (auto& w : ws) w->complete({}, alive);
  }
};
}  // namespace detail

class GenerationSender {
 public:
  explicit GenerationSender(std::uint64_t initial = 0);
  GenerationSender(GenerationSender&&) noexcept = default;
  GenerationSender& operator=(GenerationSender&&) = delete;
  ~GenerationSender();
  void publish(std::uint64_t value);
  GenerationReceiver subscribe() const;

 private:
  std::shared_ptr<detail::WatchState> state_;
};

class GenerationReceiver {
 public:
  std::uint64_t latest() const;
  // Waits for a publication newer than the last one this receiver saw.
  // True when one came, false when the sender is gone.
  Task<bool> changed();

 private:
  friend class GenerationSender;
  std::shared_ptr<detail::WatchState> state_;
  std::uint64_t seen_version_ = 0;
};

// ---------------------------------------------------------------------------
// Cancellation token: a flag set once and awaited; copies share the flag.

class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled.
  Task<void> wait() const;

 private:
  struct State {
    std::mutex mutex;
    bool cancelled = false;
    std::vector<std::shared_ptr<detail::Parked<bool>>> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorn_ipc::rt
