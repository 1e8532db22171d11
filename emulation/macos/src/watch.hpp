// The thread behind every emulated notification: it waits, without
// polling, on an inotify queue and whatever other descriptors its source
// names, and lets the source decide what changed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn_emu/macos.hpp"

namespace vorn_emu::macos::detail {

// Used only on the watch's thread once the watch has started.
class WatchSource {
 public:
  virtual ~WatchSource() = default;
  // The descriptors to wait on, asked again before every wait.
  virtual std::vector<int> descriptors() = 0;
  // One of them became readable.
  virtual void on_ready() = 0;
};

std::unique_ptr<Watch> start_watch(std::unique_ptr<WatchSource> source);

// inotify on one directory: entries created, written, renamed or removed.
class DirectoryEvents {
 public:
  explicit DirectoryEvents(const std::filesystem::path& dir);
  ~DirectoryEvents();
  DirectoryEvents(const DirectoryEvents&) = delete;
  DirectoryEvents& operator=(const DirectoryEvents&) = delete;
  int fd() const { return fd_; }
  // Empties the queue. The names of the entries concerned, writers'
  // temporary files left out; after an overflow of the queue, which may
  // have lost anything, `overflowed` is set.
  std::vector<std::string> drain(bool& overflowed);

 private:
  int fd_;
};

}  // namespace vorn_emu::macos::detail
