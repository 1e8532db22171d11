// The watch channel of a generation number.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn_ipc/runtime/detail/parking.hpp"

namespace vorn_ipc::rt {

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

}  // namespace vorn_ipc::rt
