// The server side of the Windows adapter tests, played by the test: the
// registry registration, a process running a named executable, a bootstrap
// pipe server and signed files. Two implementations: over the Win32
// emulation's root (stage_emu.cpp) and over Win32 itself, for Wine
// (stage_win32.cpp), so the same tests run against both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stage {

// Registry types, as the registry numbers them.
namespace reg {
inline constexpr std::uint32_t SZ = 1, EXPAND_SZ = 2, BINARY = 3, DWORD = 4, DWORD_BE = 5, MULTI_SZ = 7, QWORD = 11;
}

// Starts each test from a clean slate: no server key, no pipes.
void reset();

// Values of HKCU\Software\Corvantine Platform\Vorn (created when missing).
void set_value(std::string_view name, std::uint32_t type, const std::string& data);
void set_dword(std::string_view name, std::uint32_t value);
void delete_key();
// UTF-16LE text without a terminating NUL.
std::string utf16(std::u16string_view text);

// A running process whose executable file is named `file_name`.
class Process {
 public:
  explicit Process(const std::string& file_name);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  std::uint32_t pid() const { return pid_; }
  // Ends the process and waits for its end. Like the starter of a process
  // on Windows, the stage still holds a handle to it until destroyed, so the
  // ended process stays openable and its image queryable.
  void end();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint32_t pid_ = 0;
};

// What the pipe server does with a connection once it has read the
// request: write `bytes`, then close, or keep the connection open without
// answering until the client closes it or the server is stopped.
struct Reply {
  std::string bytes;
  bool hang = false;
};
// A 4-byte little-endian length and the body.
std::string frame(std::string_view body);

// Serves \\.\pipe\<name> from this process, one connection at a time.
class PipeServer {
 public:
  using Respond = std::function<Reply(const std::string& request_body)>;
  PipeServer(const std::string& name, Respond respond);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  // Request bodies received so far.
  std::vector<std::string> requests() const;
  // Waits until clients have closed `count` connections that were left
  // unanswered; false when the limit passes first.
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A pipe that exists but has no free instance.
class BusyPipe {
 public:
  explicit BusyPipe(const std::string& name);
  ~BusyPipe();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// This process's executable, which serves the pipes above, signed by the
// expected signer.
void trust_this_process();

// Executable files prepared with one kind of signature; returns its path.
enum class Signed { ExpectedOtherCase, TrailingSpace, Unsigned, Tampered };
std::string signed_file(Signed kind);

}  // namespace stage
