/*
 * A counting semaphore: signal() adds one and wakes one waiter, and wait_until() takes one if any
 * arrives before the deadline, else returns false.
 */
#include "vorn_emu/macos.hpp"

namespace vorn_emu::macos {

void Semaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  cv_.notify_one();
}

bool Semaphore::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace vorn_emu::macos
