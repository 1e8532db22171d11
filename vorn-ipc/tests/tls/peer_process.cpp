#include "peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace vorn_ipc::testing {

namespace {
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
}
}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv) {
  int in[2], out[2];
  make_pipe(in);
  make_pipe(out);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  if (rc != 0) {
    close(stdin_fd_);
    close(stdout_fd_);
    throw std::system_error(rc, std::generic_category(), "posix_spawnp " + argv[0]);
  }
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) close(std::exchange(stdin_fd_, -1));
  if (stdout_fd_ >= 0) close(std::exchange(stdout_fd_, -1));
}

bool PeerProcess::read_more(std::chrono::steady_clock::time_point deadline) {
  if (stdout_fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stdout_fd_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = read(stdout_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      bool added = !partial_.empty();
      if (added) lines_.push_back(std::exchange(partial_, {}));
      close(std::exchange(stdout_fd_, -1));
      return added;
    }
    partial_.append(buf, static_cast<std::size_t>(got));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }
}

std::optional<std::string> PeerProcess::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                      std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (next_line_ < lines_.size()) {
      const std::string& line = lines_[next_line_++];
      if (match(line)) return line;
    }
    if (!read_more(deadline) && next_line_ == lines_.size()) return std::nullopt;
  }
}

std::optional<std::string> PeerProcess::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
  return wait_for_line([&](const std::string& l) { return l.find(needle) != std::string::npos; }, limit);
}

std::string PeerProcess::transcript() const {
  std::string all;
  for (auto& l : lines_) all += l + "\n";
  return all + partial_;
}

std::optional<int> PeerProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The output closes when the process ends; reading it also keeps a
  // chatty process from blocking on a full pipe.
  while (read_more(deadline)) {
  }
  if (stdout_fd_ >= 0) {
    stop();
    return std::nullopt;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vorn_ipc::testing
