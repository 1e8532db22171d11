// A helper process for the TLS tests (an independent TLS server, the openssl
// tool): its stdin is a pipe it keeps open, its stdout and stderr are read
// line by line with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn_ipc::testing {

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The first line (from now on) for which `match` holds, or nullopt when
  // the deadline passes or the process closes its output first.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The first line that contains `needle`.
  std::optional<std::string> wait_for(const std::string& needle,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  std::string transcript() const;

  // Waits for the process to end by itself; its exit status, or nullopt
  // when it did not end in time (it is then killed).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t next_line_ = 0;
};

}  // namespace vorn_ipc::testing
