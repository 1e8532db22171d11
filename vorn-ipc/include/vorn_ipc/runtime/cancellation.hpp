// The cancellation token.
#pragma once

#include <vector>

#include "vorn_ipc/runtime/detail/parking.hpp"

namespace vorn_ipc::rt {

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
