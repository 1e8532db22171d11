// Named pipes as Unix-domain stream sockets under <root>/win32/pipes. The
// pipe server's process id comes from the socket's peer credentials.
// Overlapped I/O that cannot complete at once runs on a helper thread that
// waits for the socket or for its cancellation.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include "internal.hpp"
#include "vorn_win32_emu/emu.hpp"

namespace vorn_win32_emu {

namespace {

// The NTSTATUS value kept in OVERLAPPED::Internal while a transfer is in progress.
constexpr ULONG_PTR STATUS_PENDING = 0x103;

// Owned by the pipe's pending list. The helper thread holds only a raw pointer to it, so each path
// that takes it out of the list joins the thread before letting it go.
struct PendingIo {
  LPOVERLAPPED overlapped;
  std::shared_ptr<Event> event;  // may be null
  // An eventfd; writing to it wakes the helper thread, which then gives up.
  int cancel_fd;
  // Guarded by the pipe's mutex; set only once the result is stored in the OVERLAPPED.
  bool done = false;
  std::thread thread;
};

// A client end of a pipe; each handle from CreateFileW owns one connected socket.
struct Pipe : Object {
  ~Pipe() override {
    // Closing a handle ends the I/O still pending on it.
    std::list<std::shared_ptr<PendingIo>> ops;
    {
      std::lock_guard lock(mutex);
      // Swapped out under the lock, but signalled and joined outside it, because each helper
      // thread locks this mutex before it ends and would otherwise deadlock.
      ops.swap(pending);
    }
    for (auto& op : ops) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto r = write(op->cancel_fd, &one, sizeof one);
      if (op->thread.joinable()) op->thread.join();
      close(op->cancel_fd);
    }
    // Closed only after every helper has been joined, since they poll it.
    close(fd);
  }
  int fd = -1;
  bool overlapped = false;
  std::mutex mutex;
  std::list<std::shared_ptr<PendingIo>> pending;
};

// Peer-closed errors depend on direction: a write gets ERROR_NO_DATA and a read gets
// ERROR_BROKEN_PIPE, as Windows reports them.
DWORD error_from_errno(int e, bool writing) {
  switch (e) {
    case EPIPE:
    case ECONNRESET:
      return writing ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
    case ENOTCONN:
      return ERROR_PIPE_NOT_CONNECTED;
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// One transfer that does not wait: bytes moved, or an error code, or
// nullopt when the socket is not ready.
std::optional<std::pair<DWORD, DWORD>> try_transfer(int fd, bool writing, void* buf, DWORD len) {
  // MSG_DONTWAIT makes even a blocking call try once; MSG_NOSIGNAL turns a write to a closed peer
  // into EPIPE instead of SIGPIPE.
  ssize_t n = writing ? send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL) : recv(fd, buf, len, MSG_DONTWAIT);
  if (n > 0) return std::make_pair(DWORD{ERROR_SUCCESS}, static_cast<DWORD>(n));
  // recv returning 0 for a non-empty buffer means the server closed its end.
  if (n == 0 && len > 0) return std::make_pair(static_cast<DWORD>(writing ? ERROR_NO_DATA : ERROR_BROKEN_PIPE), 0u);
  if (n == 0) return std::make_pair(DWORD{ERROR_SUCCESS}, 0u);
  // Interrupted or not ready is reported as "try later", and the caller waits and retries.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return std::make_pair(error_from_errno(errno, writing), 0u);
}

BOOL transfer(HANDLE handle, bool writing, void* buf, DWORD len, LPDWORD done, LPOVERLAPPED ov) {
  auto pipe = lookup_as<Pipe>(handle);
  if (!pipe) return fail(ERROR_INVALID_HANDLE, FALSE);
  // Synchronous path, taken for a null OVERLAPPED or a pipe opened without FILE_FLAG_OVERLAPPED:
  // it waits for readiness and retries until the transfer succeeds or fails.
  if (!ov || !pipe->overlapped) {
    for (;;) {
      if (auto r = try_transfer(pipe->fd, writing, buf, len)) {
        if (done) *done = r->second;
        if (r->first != ERROR_SUCCESS) return fail(r->first, FALSE);
        return TRUE;
      }
      pollfd p{pipe->fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
      poll(&p, 1, -1);
    }
  }
  // A null or non-event hEvent gives no event, so completion is then seen only through
  // GetOverlappedResult.
  std::shared_ptr<Event> event = lookup_as<Event>(ov->hEvent);
  if (done) *done = 0;
  // Immediate completion: the outcome is stored in the OVERLAPPED and the event is set even on
  // error, as Windows does.
  if (auto r = try_transfer(pipe->fd, writing, buf, len)) {
    ov->Internal = r->first;
    ov->InternalHigh = r->second;
    if (event) signal_event(*event);
    if (r->first != ERROR_SUCCESS) return fail(r->first, FALSE);
    if (done) *done = r->second;
    return TRUE;
  }
  if (event) {
    // Cleared before queuing, so an earlier signal cannot pass for this transfer's completion.
    std::lock_guard lock(wait_mutex());
    event->signalled = false;
  }
  auto op = std::make_shared<PendingIo>();
  op->overlapped = ov;
  op->event = event;
  op->cancel_fd = eventfd(0, EFD_CLOEXEC);
  if (op->cancel_fd < 0) return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  ov->Internal = STATUS_PENDING;
  ov->InternalHigh = 0;
  int fd = pipe->fd;
  // Held until the op is in the list, so a helper that finishes at once blocks on this mutex
  // before marking itself done, and no one can see a done op that is missing from the list.
  std::lock_guard lock(pipe->mutex);
  // Raw pointers are enough: ~Pipe and GetOverlappedResult join the thread before either object
  // can go. The caller's buffer must stay valid until the transfer is collected.
  op->thread = std::thread([op_ptr = op.get(), pipe_raw = pipe.get(), fd, writing, buf, len] {
    auto* op = op_ptr;
    // Stays ERROR_OPERATION_ABORTED if the loop ends through cancellation.
    std::pair<DWORD, DWORD> result{ERROR_OPERATION_ABORTED, 0};
    for (;;) {
      pollfd p[2] = {{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0}, {op->cancel_fd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      // Checked before the socket, so a cancel wins even when data is ready.
      if (p[1].revents) break;
      // Readiness that yields nothing (nullopt) sends the thread back to poll.
      if (auto r = try_transfer(fd, writing, buf, len)) {
        result = *r;
        break;
      }
    }
    {
      // Written under the pipe's mutex, so GetOverlappedResult sees done and the result together.
      std::lock_guard lock(pipe_raw->mutex);
      op->overlapped->Internal = result.first;
      op->overlapped->InternalHigh = result.second;
      op->done = true;
    }
    if (op->event) signal_event(*op->event);
  });
  pipe->pending.push_back(std::move(op));
  // FALSE with ERROR_IO_PENDING is how Windows reports a queued overlapped transfer.
  return fail(ERROR_IO_PENDING, FALSE);
}

}  // namespace

// The pipe name is used as a file name under the pipes directory, so "\\.\pipe\x" maps to
// <root>/win32/pipes/x.
std::filesystem::path pipe_socket_path(std::string_view name) { return win32_root() / "pipes" / std::string(name); }

}  // namespace vorn_win32_emu

using namespace vorn_win32_emu;

extern "C" {

HANDLE CreateFileW(LPCWSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD flags, HANDLE) {
  static const std::string prefix = "\\\\.\\pipe\\";
  std::string path = to_utf8(name);
  // Only pipes exist here.
  if (path.compare(0, prefix.size(), prefix) != 0 || creation != OPEN_EXISTING)
    return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::string pipe_name = path.substr(prefix.size());
  // Separators are refused so the name cannot reach outside the pipes directory.
  if (pipe_name.find('/') != std::string::npos || pipe_name.find('\\') != std::string::npos)
    return fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
  auto socket_path = pipe_socket_path(pipe_name).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, hence >= rather than >.
  if (pipe_name.empty() || socket_path.size() >= sizeof addr.sun_path)
    return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
  // Non-blocking: a listener whose queue is full is a pipe with no free
  // instance, which fails at once instead of waiting.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    switch (e) {
      case EAGAIN:
        return fail(ERROR_PIPE_BUSY, INVALID_HANDLE_VALUE);
      case EACCES:
      case EPERM:
        return fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
      default:  // no socket, or nobody listens on it
        return fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    }
  }
  auto pipe = std::make_shared<Pipe>();
  pipe->fd = fd;
  // Decides whether ReadFile and WriteFile take an OVERLAPPED into account.
  pipe->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  return add_handle(std::move(pipe));
}

// The process id comes from the credentials the kernel recorded for the socket at the other end; a
// pid of 0 or less is reported as not connected.
BOOL GetNamedPipeServerProcessId(HANDLE handle, PULONG server_process_id) {
  auto pipe = lookup_as<Pipe>(handle);
  if (!pipe) return fail(ERROR_INVALID_HANDLE, FALSE);
  if (!server_process_id) return fail(ERROR_INVALID_PARAMETER, FALSE);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(pipe->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return fail(ERROR_PIPE_NOT_CONNECTED, FALSE);
  *server_process_id = static_cast<ULONG>(cred.pid);
  return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
  return transfer(file, false, buffer, to_read, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped) {
  // send only reads the buffer, so dropping const is only needed to share transfer() with reads.
  return transfer(file, true, const_cast<void*>(buffer), to_write, written, overlapped);
}

// The OVERLAPPED pointer identifies the op. If it is not in the list, because the transfer
// completed at once or was already collected, the result is read straight from the OVERLAPPED.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  auto pipe = lookup_as<Pipe>(file);
  if (!pipe) return fail(ERROR_INVALID_HANDLE, FALSE);
  if (!ov) return fail(ERROR_INVALID_PARAMETER, FALSE);
  std::shared_ptr<PendingIo> op;
  {
    std::lock_guard lock(pipe->mutex);
    for (auto it = pipe->pending.begin(); it != pipe->pending.end(); ++it) {
      if ((*it)->overlapped != ov) continue;
      if (!(*it)->done && !wait) return fail(ERROR_IO_INCOMPLETE, FALSE);
      op = *it;
      // Removed from the list, so the thread is joined and its eventfd closed only once.
      pipe->pending.erase(it);
      break;
    }
  }
  if (op) {
    // Joined outside the lock, since the helper takes the pipe's mutex before it ends; with wait
    // TRUE this blocks until the transfer finishes or is cancelled.
    op->thread.join();
    close(op->cancel_fd);
  }
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  // Internal holds a Win32 error code here, such as ERROR_OPERATION_ABORTED after a cancel.
  if (ov->Internal != ERROR_SUCCESS) return fail(static_cast<DWORD>(ov->Internal), FALSE);
  return TRUE;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED ov) {
  auto pipe = lookup_as<Pipe>(file);
  if (!pipe) return fail(ERROR_INVALID_HANDLE, FALSE);
  bool any = false;
  std::lock_guard lock(pipe->mutex);
  for (auto& op : pipe->pending) {
    // A null OVERLAPPED cancels every pending transfer on the pipe; transfers already done are not
    // counted.
    if ((ov && op->overlapped != ov) || op->done) continue;
    std::uint64_t one = 1;
    [[maybe_unused]] auto r = write(op->cancel_fd, &one, sizeof one);
    any = true;
  }
  return any ? TRUE : fail(ERROR_NOT_FOUND, FALSE);
}

}  // extern "C"
