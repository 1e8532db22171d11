#include "thread_refusal.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> refusing{false};
std::atomic<long> allowance{0};
std::atomic<unsigned> refusals{0};

// The environment's steering, for a preloaded copy.
std::mutex env_mutex;
std::string env_seen;
long env_allowance = 0;

bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool refused_by_environment() {
  const char* value = std::getenv("VORN_TEST_REFUSE_THREADS");
  std::lock_guard lock(env_mutex);
  if (value == nullptr || *value == '\0') {
    env_seen.clear();
    return false;
  }
  if (env_seen != value) {
    env_seen = value;
    env_allowance = std::strtol(value, nullptr, 10);
  }
  if (!on_main_thread()) return false;
  if (env_allowance > 0) {
    --env_allowance;
    return false;
  }
  return true;
}

bool refused() {
  if (refusing.load() && allowance.fetch_sub(1) <= 0) return true;
  return refused_by_environment();
}

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

namespace thread_refusal {

void refuse_threads(unsigned allowed) {
  allowance.store(static_cast<long>(allowed));
  refusing.store(true);
}

void allow_threads() { refusing.store(false); }

unsigned refused_count() { return refusals.load(); }

}  // namespace thread_refusal

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                      void* (*start)(void*), void* arg) {
  static const auto next = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (refused()) {
    refusals.fetch_add(1);
    return EAGAIN;
  }
  return next(thread, attr, start, arg);
}
