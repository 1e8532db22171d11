// A system out of threads, on demand: pthread_create fails with EAGAIN.
// Linked into a test executable, the executable's pthread_create stands in
// front of the system's for every library of the process; the two calls
// below steer it. Preloaded into another process (LD_PRELOAD, for the
// addon's JavaScript tests), the environment variable
// VORN_TEST_REFUSE_THREADS steers it instead: while it holds a number N,
// the process's main thread may create N more threads (counted from the
// first creation that sees the value) and is refused after that; other
// threads, the host's own pools among them, are never refused.
#pragma once

namespace thread_refusal {

// From now on the next `allowed` creations succeed, from any thread, and
// every later one fails, until allow_threads().
void refuse_threads(unsigned allowed = 0);
void allow_threads();
// Creations refused so far.
unsigned refused_count();

// Refuses for the length of a scope.
struct Refusal {
  explicit Refusal(unsigned allowed = 0) { refuse_threads(allowed); }
  ~Refusal() { allow_threads(); }
  Refusal(const Refusal&) = delete;
  Refusal& operator=(const Refusal&) = delete;
};

}  // namespace thread_refusal
