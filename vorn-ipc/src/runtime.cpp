#include "vorn_ipc/runtime.hpp"

#include <algorithm>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace vorn_ipc::rt {

namespace detail {

void prepare_context(asio::execution_context& ctx) {
  asio::use_service<asio::detail::strand_executor_service>(ctx);
  // The steady timers' service, which makes the reactor too.
  using SteadyTraits = asio::detail::chrono_time_traits<Clock, asio::wait_traits<Clock>>;
  asio::use_service<asio::detail::deadline_timer_service<SteadyTraits>>(ctx);
  asio::use_service<AnchorService>(ctx);
}

void Anchor::add(std::shared_ptr<ParkedBase> parked) {
  std::lock_guard lock(mutex_);
  if (down_) return;  // dropped with its handler by whoever holds it
  auto* key = parked.get();
  parked_.emplace(key, std::move(parked));
}

void Anchor::remove(ParkedBase* parked) {
  std::shared_ptr<ParkedBase> keep;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = parked_.find(parked);
  if (it == parked_.end()) return;
  keep = std::move(it->second);
  parked_.erase(it);
}

void Anchor::shut_down() {
  std::unordered_map<ParkedBase*, std::shared_ptr<ParkedBase>> taken;
  {
    std::lock_guard lock(mutex_);
    down_ = true;
    taken.swap(parked_);
  }
  for (auto& [key, p] : taken) p->drop();
}

}  // namespace detail

unsigned usable_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#elif defined(_WIN32)
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
// A context driven by one thread takes no locks for the other threads it
// would otherwise have to wake.
int concurrency_hint(unsigned worker_threads) { return worker_threads <= 1 ? 1 : static_cast<int>(worker_threads); }
}  // namespace

Runtime::Runtime(unsigned worker_threads, WorkerStarter start)
    : context_(concurrency_hint(worker_threads == PER_CPU ? usable_cpus() : worker_threads)),
      work_(context_.get_executor()) {
  // Create the anchor, after what it must outlive, before anything can park
  // on this context.
  detail::prepare_context(context_);
  if (worker_threads == PER_CPU) worker_threads = usable_cpus();
  if (worker_threads == 1) asio::use_service<detail::OneThreadService>(context_);
  if (!start) start = [](std::function<void()> body) { return std::thread(std::move(body)); };
  workers_.reserve(worker_threads);
  try {
    for (unsigned i = 0; i < worker_threads; ++i) workers_.push_back(start([this] { context_.run(); }));
  } catch (...) {
    // Workers already running would otherwise be destroyed joinable.
    work_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : workers_) t.join();
  // The io_context's destructor drops every task still parked or queued,
  // without running its remaining steps, and joins the blocking pool.
}

GenerationSender::GenerationSender(std::uint64_t initial) : state_(std::make_shared<detail::WatchState>()) {
  state_->value = initial;
}

GenerationSender::~GenerationSender() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->sender_alive = false;
  state_->wake_all(lock, false);
}

void GenerationSender::publish(std::uint64_t value) {
  std::unique_lock lock(state_->mutex);
  state_->value = value;
  ++state_->version;
  state_->wake_all(lock, true);
}

GenerationReceiver GenerationSender::subscribe() const {
  GenerationReceiver rx;
  rx.state_ = state_;
  std::lock_guard lock(state_->mutex);
  rx.seen_version_ = state_->version;
  return rx;
}

std::uint64_t GenerationReceiver::latest() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

Task<bool> GenerationReceiver::changed() {
  auto state = state_;
  std::uint64_t seen = seen_version_;
  auto enqueue = [state, seen](std::shared_ptr<detail::Parked<bool>> waiter) {
    std::unique_lock lock(state->mutex);
    if (state->version != seen || !state->sender_alive) {
      bool alive = state->version != seen;
      lock.unlock();
      waiter->complete({}, alive);
      return;
    }
    std::erase_if(state->waiters, [](const auto& w) { return !w->pending(); });
    state->waiters.push_back(std::move(waiter));
  };
  auto wait = detail::park<bool>(std::move(enqueue));
  bool alive = co_await std::move(wait);
  std::lock_guard lock(state_->mutex);
  seen_version_ = state_->version;
  co_return alive;
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::shared_ptr<detail::Parked<bool>>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w->complete({}, true);
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

Task<void> CancellationToken::wait() const {
  auto state = state_;
  auto enqueue = [state](std::shared_ptr<detail::Parked<bool>> waiter) {
    std::unique_lock lock(state->mutex);
    if (state->cancelled) {
      lock.unlock();
      waiter->complete({}, true);
      return;
    }
    // Waits given up on (a time limit ran out first) go here, so a token that
    // is waited on again and again keeps only its live waiters.
    std::erase_if(state->waiters, [](const auto& w) { return !w->pending(); });
    state->waiters.push_back(std::move(waiter));
  };
  auto wait = detail::park<bool>(std::move(enqueue));
  co_await std::move(wait);
}

}  // namespace vorn_ipc::rt
