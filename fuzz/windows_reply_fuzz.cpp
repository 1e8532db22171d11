// The Windows bootstrap reply: the bytes that the server's pipe sends back
// (4 little-endian length bytes, then the JSON body) to a fingerprint or a
// failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "check.hpp"
#include "vorn_ipc/windows/bootstrap.hpp"

using namespace vorn_ipc::bootstrap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;  // the pipe closed inside the length: an I/O failure
  std::uint8_t header[4];
  std::memcpy(header, data, 4);
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);

  auto length = windows::bootstrap_reply_length(header);
  if (!length) {
    check(length.error().kind() == BootstrapError::Kind::Protocol, "a length failure that is not a protocol one");
    return 0;
  }
  check(*length <= windows::MAX_BOOTSTRAP_RESPONSE_LEN, "a length over the limit was taken");
  if (rest.size() < *length) return 0;  // the pipe closed inside the body

  auto fingerprint = windows::read_bootstrap_reply(rest.substr(0, *length));
  if (!fingerprint)
    check(fingerprint.error().kind() == BootstrapError::Kind::Protocol, "a reply failure that is not a protocol one");
  return 0;
}
