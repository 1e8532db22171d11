// Processes (their image from /proc/<pid>/exe, shown as Wine shows Unix
// paths; their end from a pidfd) and file attributes.
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.hpp"

namespace vorn_win32_emu {
namespace {

// The process object. As on Windows it outlives its process while any
// handle to it is open: it stays openable by pid and keeps answering with
// the image it ran, whose name it learns when first opened.
struct Process {
  ~Process() {
    if (pidfd >= 0) close(pidfd);
  }
  DWORD pid = 0;
  int pidfd = -1;  // readable once the process has ended
  DWORD image_error = ERROR_SUCCESS;
  std::string image;  // the Unix path of the executable

  bool ended() const {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
};

// One handle: the object and the access it was opened with.
struct ProcessHandle : Object {
  ProcessHandle(std::shared_ptr<Process> p, DWORD a) : process(std::move(p)), access(a) {}
  std::shared_ptr<Process> process;
  DWORD access;
};

struct ProcessTable {
  std::mutex mutex;
  std::map<DWORD, std::weak_ptr<Process>> objects;
};
ProcessTable& processes() {
  static auto* t = new ProcessTable;  // leaked, like the handle table
  return *t;
}

std::shared_ptr<Process> open_process_object(DWORD pid) {
  auto& t = processes();
  std::lock_guard lock(t.mutex);
  if (auto existing = t.objects[pid].lock()) return existing;
  if (pid == 0 || access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) return nullptr;
  auto process = std::make_shared<Process>();
  process->pid = pid;
  process->pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (process->pidfd < 0) return nullptr;
  char target[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
  if (n < 0 || n == static_cast<ssize_t>(sizeof target)) {
    process->image_error = errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
  } else {
    process->image.assign(target, static_cast<std::size_t>(n));
  }
  t.objects[pid] = process;
  return process;
}

}  // namespace

bool process_handle_signalled(const void* handle, DWORD& error) {
  auto held = lookup_as<ProcessHandle>(handle);
  if (!held) {
    error = ERROR_INVALID_HANDLE;
    return false;
  }
  if (!(held->access & SYNCHRONIZE)) {
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  error = ERROR_SUCCESS;
  return held->process->ended();
}

bool is_process_handle(const void* handle) { return lookup_as<ProcessHandle>(handle) != nullptr; }

}  // namespace vorn_win32_emu

using namespace vorn_win32_emu;

extern "C" {

HANDLE OpenProcess(DWORD desired_access, BOOL, DWORD pid) {
  auto process = open_process_object(pid);
  if (!process) return fail(ERROR_INVALID_PARAMETER, static_cast<HANDLE>(nullptr));
  return add_handle(std::make_shared<ProcessHandle>(std::move(process), desired_access));
}

BOOL QueryFullProcessImageNameW(HANDLE handle, DWORD flags, LPWSTR name, PDWORD size) {
  auto held = lookup_as<ProcessHandle>(handle);
  if (!held) return fail(ERROR_INVALID_HANDLE, FALSE);
  if (!(held->access & (PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_QUERY_INFORMATION)))
    return fail(ERROR_ACCESS_DENIED, FALSE);
  if (flags != 0 || !name || !size) return fail(ERROR_INVALID_PARAMETER, FALSE);
  const Process& process = *held->process;
  if (process.image_error != ERROR_SUCCESS) return fail(process.image_error, FALSE);
  std::string path = process.image;
  for (auto& c : path)
    if (c == '/') c = '\\';
  std::u16string wide = to_utf16("Z:" + path);
  if (wide.size() + 1 > *size) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::memcpy(name, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  *size = static_cast<DWORD>(wide.size());
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
  struct stat st {};
  if (!name || stat(unix_path(to_utf8(name)).c_str(), &st) != 0) return fail(ERROR_FILE_NOT_FOUND, INVALID_FILE_ATTRIBUTES);
  return S_ISDIR(st.st_mode) ? 0x10u : 0x80u;  // FILE_ATTRIBUTE_DIRECTORY or _NORMAL
}

}  // extern "C"
