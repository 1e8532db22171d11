#include "watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "vorn_emu/common.hpp"

namespace vorn_emu::macos::detail {

namespace {

class WatchThread : public Watch {
 public:
  explicit WatchThread(std::unique_ptr<WatchSource> source) : shared_(std::make_shared<Shared>()) {
    shared_->source = std::move(source);
    try {
      thread_ = std::thread([s = shared_] { run(s); });
    } catch (const std::system_error&) {
      // The system's notifications need no thread of the caller's, so none
      // can be refused there: without one this watch sees no changes, as
      // without inotify, and nothing fails.
    }
  }

  ~WatchThread() override {
    shared_->stopping = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared_->stop_fd, &one, sizeof one);
    // Destroyed from inside its own notification: the thread holds what it
    // uses and ends once that notification returns.
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct Shared {
    int stop_fd = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> stopping{false};
    std::unique_ptr<WatchSource> source;
    ~Shared() {
      source.reset();
      ::close(stop_fd);
    }
  };

  static void run(std::shared_ptr<Shared> s) {
    while (!s->stopping) {
      std::vector<pollfd> fds{{s->stop_fd, POLLIN, 0}};
      for (int fd : s->source->descriptors()) fds.push_back({fd, POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || s->stopping) return;
      s->source->on_ready();
    }
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Watch> start_watch(std::unique_ptr<WatchSource> source) {
  return std::make_unique<WatchThread>(std::move(source));
}

DirectoryEvents::DirectoryEvents(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  // Without inotify (the user's instances used up) the watch sees no
  // changes, but nothing fails: the C interfaces above have no way to
  // report it.
  if (fd_ >= 0 &&
      ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

DirectoryEvents::~DirectoryEvents() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> DirectoryEvents::drain(bool& overflowed) {
  std::vector<std::string> names;
  if (fd_ < 0) return names;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->mask & IN_Q_OVERFLOW) overflowed = true;
      if (event->len > 0) {
        std::string name(event->name);
        if (!vorn_emu::is_temporary_name(name)) names.push_back(std::move(name));
      }
      p += sizeof(inotify_event) + event->len;
    }
  }
  return names;
}

}  // namespace vorn_emu::macos::detail
