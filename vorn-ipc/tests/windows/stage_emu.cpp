// The test's server side over the Win32 emulation: it publishes into the
// emulation root as a separate server process would.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "stage.hpp"
#include "vorn_emu/common.hpp"
#include "vorn_ipc/windows/authenticode.hpp"
#include "vorn_ipc/windows/discovery.hpp"
#include "vorn_win32_emu/emu.hpp"
#include "vorn_win32_emu/windows.h"

namespace fs = std::filesystem;
using vorn_ipc::server_discovery::windows::SERVER_REGISTRY_KEY;

// Passed to posix_spawn so the child inherits this process's environment, VORN_EMU_ROOT included.
extern char** environ;

namespace stage {

namespace {

// Every test process gets a root of its own, set before any thread runs,
// so tests that run in parallel never see each other's registry or pipes.
struct EmulationRoot {
  // Runs during static initialisation. mkdtemp makes a fresh unique directory, and the process
  // aborts if it cannot, because no test can run without a root.
  EmulationRoot() {
    char dir[] = "/tmp/vorn-emu-test-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    path = dir;
    // Overwrites any inherited value, so the emulation uses this process's own root.
    setenv("VORN_EMU_ROOT", dir, 1);
  }
  ~EmulationRoot() {
    std::error_code ec;
    // Uses the error_code overload so a failed removal at exit does not throw from a destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
} emulation_root;

// Shared by Process and signed_file, so every executable directory and signed file gets a distinct
// number: 0, 1, 2 and so on.
std::atomic<unsigned> counter{0};

// Maps a pipe name to its socket path through the emulation. It removes any stale socket file
// first, because bind fails on an existing path, and throws if socket, bind or listen fails.
int listen_on(const std::string& name, int backlog) {
  auto path = vorn_win32_emu::pipe_socket_path(name);
  fs::create_directories(path.parent_path());
  fs::remove(path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zero-initialised and at most size-1 bytes are copied, so sun_path stays
  // NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0)
    throw std::runtime_error("cannot serve pipe " + name);
  return fd;
}

// Waits for `fd` or the stop descriptor; false once stopped.
bool wait_readable(int fd, int stop_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  // A failed poll, such as one interrupted by a signal, is retried. The -1 timeout waits without
  // limit.
  while (poll(p, 2, -1) < 0) {
  }
  // Reports stopped whenever the stop descriptor is readable, even if fd is ready too, so stopping
  // takes priority over data.
  return !p[1].revents;
}

// Reads exactly n bytes across partial receives. It gives false on stop, on an error, or when the
// peer closes (recv returns 0). With n of 0 it returns true and an empty out.
bool read_exact(int fd, int stop_fd, std::string& out, std::size_t n) {
  out.assign(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    if (!wait_readable(fd, stop_fd)) return false;
    ssize_t r = recv(fd, out.data() + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

// Removes the whole emulated Win32 tree, registry and pipe sockets alike. The error is ignored, so
// a missing tree is fine.
void reset() {
  std::error_code ec;
  fs::remove_all(vorn_win32_emu::win32_root(), ec);
}

void set_value(std::string_view name, std::uint32_t type, const std::string& data) {
  if (!vorn_win32_emu::set_registry_value(SERVER_REGISTRY_KEY, name, type, data))
    throw std::runtime_error("cannot write registry value");
}

void set_dword(std::string_view name, std::uint32_t v) {
  // Little-endian, as REG_DWORD stores it: 4242 is 0x1092, stored as 92 10 00 00.
  std::string data{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                   static_cast<char>(v >> 24)};
  set_value(name, reg::DWORD, data);
}

void delete_key() { vorn_win32_emu::delete_registry_key(SERVER_REGISTRY_KEY); }

// Writes each UTF-16 code unit as two bytes, low byte first. Surrogate pairs are already two code
// units, so they pass through unchanged.
std::string utf16(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// For example, the body "hi" becomes 02 00 00 00 'h' 'i'.
std::string frame(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out.append(body);
}

// --- processes ---------------------------------------------------------

struct Process::Impl {
  HANDLE handle = nullptr;  // the starter's handle to the process
  // Makes end run only once, so the destructor after an explicit end neither signals nor reaps
  // again.
  bool ended = false;
};

Process::Process(const std::string& file_name) : impl_(std::make_unique<Impl>()) {
  // A numbered directory per process lets several processes share one file_name. It also keeps
  // copy_file, which fails when the target exists, from colliding.
  auto dir = emulation_root.path / "bin" / std::to_string(counter++);
  fs::create_directories(dir);
  auto exe = dir / file_name;
  // A copy of sleep under the chosen name gives the process an image path that ends with
  // file_name.
  fs::copy_file("/bin/sleep", exe);
  std::string program = exe.string();
  // A sleep of 1000 seconds outlasts any test. end kills the process instead.
  char arg[] = "1000";
  char* argv[] = {program.data(), arg, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    throw std::runtime_error("cannot start " + program);
  pid_ = static_cast<std::uint32_t>(pid);
  // posix_spawn returns once the child has run its executable, so the
  // handle learns the image the process runs.
  impl_->handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid_);
}

void Process::end() {
  if (impl_->ended) return;
  impl_->ended = true;
  // SIGKILL, then waitpid reaps the child, so it is gone once end returns while the handle opened
  // above stays valid.
  kill(static_cast<pid_t>(pid_), SIGKILL);
  waitpid(static_cast<pid_t>(pid_), nullptr, 0);
}

// Ends the process before closing the handle, so the handle covers the process's whole life.
Process::~Process() {
  end();
  if (impl_->handle) CloseHandle(impl_->handle);
}

// --- pipes ---------------------------------------------------------------

struct PipeServer::Impl {
  int listen_fd = -1;
  // An eventfd written once by the destructor and never read, so it stays readable and wakes every
  // wait from then on.
  int stop_fd = -1;
  Respond respond;
  // Guards requests and client_closes, which the server thread writes and test threads read.
  mutable std::mutex mutex;
  mutable std::condition_variable closed_cv;
  std::vector<std::string> requests;
  // Counts answered-or-silent hanging connections whose client closed before the server stopped.
  std::size_t client_closes = 0;
  std::thread thread;

  // Serves one connection at a time: serve returns and the socket is closed before the next
  // accept. The loop ends only on stop.
  void run() {
    for (;;) {
      if (!wait_readable(listen_fd, stop_fd)) return;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped and waiting resumes.
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    std::string length, body;
    if (!read_exact(fd, stop_fd, length, 4)) return;
    // Decodes the little-endian length: bytes 05 00 00 00 give 5.
    std::uint32_t n = static_cast<std::uint8_t>(length[0]) | static_cast<std::uint8_t>(length[1]) << 8 |
                      static_cast<std::uint8_t>(length[2]) << 16 | static_cast<std::uint32_t>(length[3]) << 24;
    if (!read_exact(fd, stop_fd, body, n)) return;
    {
      std::lock_guard lock(mutex);
      // Recorded before respond runs, so requests() already shows the body while respond is still
      // working or the connection hangs.
      requests.push_back(body);
    }
    Reply reply = respond(body);
    // MSG_NOSIGNAL makes a client that already left produce an error rather than SIGPIPE. The
    // result is not checked.
    if (!reply.bytes.empty()) send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
    if (reply.hang) {
      char byte;
      // Waits for the client or stop. Only a failed or zero-byte receive before stop counts as a
      // client close, so stopping the server is never counted.
      if (wait_readable(fd, stop_fd) && recv(fd, &byte, 1, 0) <= 0) {
        std::lock_guard lock(mutex);
        ++client_closes;
        closed_cv.notify_all();
      }
    }
  }
};

PipeServer::PipeServer(const std::string& name, Respond respond) : impl_(std::make_unique<Impl>()) {
  impl_->listen_fd = listen_on(name, 16);
  impl_->stop_fd = eventfd(0, EFD_CLOEXEC);
  impl_->respond = std::move(respond);
  // The thread holds a raw pointer to Impl. This holds up because the destructor joins the thread
  // before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

PipeServer::~PipeServer() {
  std::uint64_t one = 1;
  // Writing 1 makes stop_fd readable, so every wait_readable in run or serve returns false and the
  // thread unwinds.
  [[maybe_unused]] auto r = write(impl_->stop_fd, &one, sizeof one);
  // Joins before closing the descriptors, so the thread never polls a closed descriptor.
  impl_->thread.join();
  close(impl_->listen_fd);
  close(impl_->stop_fd);
}

std::vector<std::string> PipeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// True once count closes have been seen, false if limit passes first. A count of 0 returns true at
// once.
bool PipeServer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->closed_cv.wait_for(lock, limit, [&] { return impl_->client_closes >= count; });
}

// A listener with no room in its queue: one connection waits in it,
// never accepted.
struct BusyPipe::Impl {
  int listen_fd = -1;
  int waiting_fd = -1;
};

BusyPipe::BusyPipe(const std::string& name) : impl_(std::make_unique<Impl>()) {
  // Listens with a backlog of 0.
  impl_->listen_fd = listen_on(name, 0);
  // This socket connects and is never accepted, so it takes the queue's one place.
  impl_->waiting_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto path = vorn_win32_emu::pipe_socket_path(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(impl_->waiting_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot fill the pipe's queue");
}

// Closes the waiting client before the listener.
BusyPipe::~BusyPipe() {
  close(impl_->waiting_fd);
  close(impl_->listen_fd);
}

// --- signatures ----------------------------------------------------------

void trust_this_process() {
  // Records the expected signer for the running test binary, resolved through /proc/self/exe, so
  // this process passes the server signer check as a real server would.
  vorn_win32_emu::record_signature(fs::read_symlink("/proc/self/exe"),
                                   std::string(vorn_ipc::authenticode::EXPECTED_SIGNER_NAME));
}

std::string signed_file(Signed kind) {
  auto path = emulation_root.path / "files" / (std::to_string(counter++) + ".exe");
  // The contents include the path, so no two prepared files are identical.
  vorn_emu::replace_file(path, "MZ executable " + path.string());
  switch (kind) {
    // The expected signer name in another letter case.
    case Signed::ExpectedOtherCase:
      vorn_win32_emu::record_signature(path, "CORVANTINE platform INC.");
      break;
    // The expected signer name with a trailing space.
    case Signed::TrailingSpace:
      vorn_win32_emu::record_signature(path, "Corvantine Platform Inc. ");
      break;
    case Signed::Unsigned:
      break;
    case Signed::Tampered:
      // The expected signer, recorded with an extra "tampered" argument.
      vorn_win32_emu::record_signature(path, std::string(vorn_ipc::authenticode::EXPECTED_SIGNER_NAME), "tampered");
      break;
  }
  // Turns the Linux path into a Z: drive path, e.g. /tmp/X/files/3.exe becomes
  // Z:\tmp\X\files\3.exe.
  std::string windows_path = "Z:" + path.string();
  for (auto& c : windows_path)
    if (c == '/') c = '\\';
  return windows_path;
}

}  // namespace stage
