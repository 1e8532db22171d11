// The test's server side over Win32 itself (run under Wine): the registry,
// processes, named pipes and signed files of the system. The signed files
// and this executable's own signature are prepared by
// scripts/windows-check.sh, which names them in the environment.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "stage.hpp"
#include "vorn_ipc/windows/discovery.hpp"
#include "win32.hpp"
#include "win32_text.hpp"

using vorn_ipc::server_discovery::windows::SERVER_REGISTRY_KEY;
using vorn_ipc::win32::to_wide;
using vorn_ipc::win32::WString;

namespace stage {

namespace {

// Combined with the process id, this gives each Process a temporary directory that no other
// Process, in this or a parallel test process, uses.
std::atomic<unsigned> counter{0};

// Throws, naming the variable, when it is unset, since the certificates and signed files are
// prepared outside this executable.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

// The root of the test signing certificates, trusted once per process.
void trust_test_root() {
  // call_once adds the certificate once even if several threads call first. If the lambda throws,
  // the flag stays unset and a later call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    std::ifstream in(env("VORN_WINE_ROOT_CERT"), std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With no provider this opens the current user's ROOT store.
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) throw std::runtime_error("cannot open the root store");
    // CERT_STORE_ADD_REPLACE_EXISTING lets the same certificate be added again on later runs.
    CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
  });
}

WString server_key() { return to_wide(SERVER_REGISTRY_KEY); }

// For example, "vorn-boot" becomes \\.\pipe\vorn-boot.
WString pipe_path(const std::string& name) { return to_wide("\\\\.\\pipe\\" + name); }

// Waits for an overlapped operation or the stop event; false once stopped
// (the operation is then cancelled).
bool finish(HANDLE h, OVERLAPPED& ov, HANDLE stop, DWORD* moved) {
  HANDLE events[2] = {ov.hEvent, stop};
  // With bWaitAll FALSE the lowest signalled index is reported, so if the operation and stop are
  // both signalled, the completed operation wins.
  DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (r != WAIT_OBJECT_0) {
    // Cancels, then waits for the cancel to settle, so the OVERLAPPED and buffer on the caller's
    // stack are no longer used once this returns.
    CancelIoEx(h, &ov);
    DWORD ignored = 0;
    GetOverlappedResult(h, &ov, &ignored, TRUE);
    return false;
  }
  // The event is already signalled here, so no wait is needed, and moved receives the byte count.
  return GetOverlappedResult(h, &ov, moved, FALSE) != FALSE;
}

// ReadFile resets the manual-reset event when it starts, so one event serves every pass. A
// synchronous completion also signals it, so finish handles both cases alike. A zero-byte read is
// treated as the end.
bool read_exact(HANDLE h, HANDLE event, HANDLE stop, std::string& out, std::size_t n) {
  out.assign(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD moved = 0;
    if (!ReadFile(h, out.data() + done, static_cast<DWORD>(n - done), nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING)
      return false;
    if (!finish(h, ov, stop, &moved) || moved == 0) return false;
    done += moved;
  }
  return true;
}

HANDLE new_instance(const std::string& name, DWORD max_instances) {
  WString path = pipe_path(name);
  // Overlapped byte-mode instances with 4096-byte buffers. Failure gives INVALID_HANDLE_VALUE,
  // which the callers check.
  return CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, max_instances, 4096, 4096, 0, nullptr);
}

}  // namespace

void reset() {
  WString key = server_key();
  // Deletes the key with all its values and subkeys. The result is ignored, so a missing key is
  // fine.
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

void set_value(std::string_view name, std::uint32_t type, const std::string& data) {
  WString key_name = server_key();
  HKEY key = nullptr;
  // Opens the key if it exists and creates it otherwise, so set_value works right after reset.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key_name.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    throw std::runtime_error("cannot create the server key");
  WString value_name = to_wide(name);
  // Bytes are stored as given, so tests can write odd-length, unterminated or mismatched data.
  LSTATUS s = RegSetValueExW(key, value_name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size()));
  // Closed before the status check, so a throw does not leak the key handle.
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) throw std::runtime_error("cannot write a registry value");
}

void set_dword(std::string_view name, std::uint32_t v) {
  // Little-endian: 4242 is stored as 92 10 00 00.
  std::string data{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                   static_cast<char>(v >> 24)};
  set_value(name, reg::DWORD, data);
}

void delete_key() { reset(); }

// Low byte first for each code unit, with no NUL appended.
std::string utf16(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// The four-byte little-endian size comes first, e.g. "hi" becomes 02 00 00 00 'h' 'i'.
std::string frame(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out.append(body);
}

// --- processes -------------------------------------------------------------

struct Process::Impl {
  // Kept open until the destructor, so an ended process stays openable and queryable.
  HANDLE process = nullptr;
  WString exe;
};

Process::Process(const std::string& file_name) : impl_(std::make_unique<Impl>()) {
  WCHAR self[MAX_PATH];
  // Copies this test executable, which with --idle only sleeps, under the requested name.
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  WCHAR temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The directory is named from the process id and a counter, so parallel test processes never
  // collide.
  WString dir = WString(temp) + to_wide("vorn-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        std::to_string(counter++));
  CreateDirectoryW(dir.c_str(), nullptr);
  impl_->exe = dir + L"\\" + to_wide(file_name);
  if (!CopyFileW(self, impl_->exe.c_str(), FALSE)) throw std::runtime_error("cannot copy the test executable");
  // The quoted executable path leads the command line as argv[0]. CreateProcessW needs a writable
  // buffer, which command.data() gives.
  WString command = L"\"" + impl_->exe + L"\" --idle";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(impl_->exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start " + file_name);
  // Only the process handle is needed.
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
  pid_ = pi.dwProcessId;
}

void Process::end() {
  TerminateProcess(impl_->process, 0);
  // Waits at most 5 seconds for termination.
  WaitForSingleObject(impl_->process, 5000);
}

Process::~Process() {
  end();
  CloseHandle(impl_->process);
  // Removes the copied executable after the process has ended and its handle is closed.
  DeleteFileW(impl_->exe.c_str());
}

// --- pipes -------------------------------------------------------------------

struct PipeServer::Impl {
  std::string name;
  Respond respond;
  HANDLE stop = nullptr;
  // The instance waiting for the next client. run owns it once the thread starts.
  HANDLE listening = INVALID_HANDLE_VALUE;
  mutable std::mutex mutex;
  mutable std::condition_variable closed_cv;
  std::vector<std::string> requests;
  std::size_t client_closes = 0;
  // Started last in the constructor, once every field it reads is set.
  std::thread thread;

  void run() {
    // A manual-reset event shared by every overlapped operation of the thread, one at a time.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
      HANDLE pipe = listening;
      OVERLAPPED ov{};
      ov.hEvent = event;
      // ERROR_PIPE_CONNECTED means a client connected before ConnectNamedPipe was called. That
      // counts as connected, and there is nothing to wait for.
      bool connected = ConnectNamedPipe(pipe, &ov) != FALSE || GetLastError() == ERROR_PIPE_CONNECTED;
      DWORD ignored = 0;
      if (!connected && GetLastError() == ERROR_IO_PENDING) connected = finish(pipe, ov, stop, &ignored);
      // On stop or failure the waiting instance is closed here, since no other code closes it.
      if (!connected) {
        CloseHandle(pipe);
        break;
      }
      // The next client finds a free instance while this one is served.
      listening = new_instance(name, PIPE_UNLIMITED_INSTANCES);
      serve(pipe, event);
      // Waits until the client has read what was written, so closing the handle does not discard
      // the reply.
      FlushFileBuffers(pipe);
      CloseHandle(pipe);
      // If no new instance could be made, serving stops.
      if (listening == INVALID_HANDLE_VALUE) break;
    }
    CloseHandle(event);
  }

  void serve(HANDLE pipe, HANDLE event) {
    std::string length, body;
    if (!read_exact(pipe, event, stop, length, 4)) return;
    // Decodes the little-endian length: bytes 05 00 00 00 give 5.
    std::uint32_t n = static_cast<std::uint8_t>(length[0]) | static_cast<std::uint8_t>(length[1]) << 8 |
                      static_cast<std::uint8_t>(length[2]) << 16 | static_cast<std::uint32_t>(length[3]) << 24;
    if (!read_exact(pipe, event, stop, body, n)) return;
    {
      std::lock_guard lock(mutex);
      // Recorded before respond runs, so requests() already shows it while the connection hangs.
      requests.push_back(body);
    }
    Reply reply = respond(body);
    if (!reply.bytes.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = event;
      DWORD moved = 0;
      // The write is waited on through finish, so stop can cancel it.
      if (WriteFile(pipe, reply.bytes.data(), static_cast<DWORD>(reply.bytes.size()), nullptr, &ov) ||
          GetLastError() == ERROR_IO_PENDING)
        finish(pipe, ov, stop, &moved);
    }
    if (reply.hang) {
      // Until the client closes its end (a read fails) or the server stops.
      OVERLAPPED ov{};
      ov.hEvent = event;
      char byte;
      DWORD moved = 0;
      // A one-byte read that completes when the client closes its end or sends a byte.
      bool reading = ReadFile(pipe, &byte, 1, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING;
      if (reading) finish(pipe, ov, stop, &moved);
      // Any finish of the read while stop is unsignalled counts as a client close. A stop never
      // counts.
      if (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
        std::lock_guard lock(mutex);
        ++client_closes;
        closed_cv.notify_all();
      }
    }
  }
};

// The first instance exists before the constructor returns, so clients can connect at once.
PipeServer::PipeServer(const std::string& name, Respond respond) : impl_(std::make_unique<Impl>()) {
  impl_->name = name;
  impl_->respond = std::move(respond);
  // Manual-reset, so once set it stays signalled for every later wait.
  impl_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl_->listening = new_instance(name, PIPE_UNLIMITED_INSTANCES);
  if (impl_->listening == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot serve pipe " + name);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

PipeServer::~PipeServer() {
  // Wakes any finish wait. run then closes its instances before the join returns.
  SetEvent(impl_->stop);
  impl_->thread.join();
  CloseHandle(impl_->stop);
}

std::vector<std::string> PipeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool PipeServer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->closed_cv.wait_for(lock, limit, [&] { return impl_->client_closes >= count; });
}

// One instance only, taken by a client of our own.
struct BusyPipe::Impl {
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
};

BusyPipe::BusyPipe(const std::string& name) : impl_(std::make_unique<Impl>()) {
  // Allows one instance only, and 790 opens it as a client of this process, so any further client
  // finds no free instance.
  impl_->server = new_instance(name, 1);
  WString path = pipe_path(name);
  impl_->client = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (impl_->server == INVALID_HANDLE_VALUE || impl_->client == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot occupy pipe " + name);
}

BusyPipe::~BusyPipe() {
  // Closes the client end before the server end.
  CloseHandle(impl_->client);
  CloseHandle(impl_->server);
}

// --- signatures --------------------------------------------------------------

void trust_this_process() { trust_test_root(); }

// Trusts the test root first, so the files' signatures chain to a trusted root.
std::string signed_file(Signed kind) {
  trust_test_root();
  const char* file = "";
  switch (kind) {
    case Signed::ExpectedOtherCase:
      file = "other-case.exe";
      break;
    case Signed::TrailingSpace:
      file = "trailing-space.exe";
      break;
    case Signed::Unsigned:
      file = "unsigned.exe";
      break;
    case Signed::Tampered:
      file = "tampered.exe";
      break;
  }
  // The named files are expected in VORN_WINE_SIGNED_DIR.
  return env("VORN_WINE_SIGNED_DIR") + "\\" + file;
}

}  // namespace stage
