// The Windows registration as the registry hands it over: "ServerPort" and
// "ServerPid" (type and bytes) to a port, "BootstrapPipeName" to a pipe name,
// and the registered process's image path to the server check.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "vorn_ipc/windows/bootstrap.hpp"
#include "vorn_ipc/windows/discovery.hpp"

using namespace vorn_ipc;
using server_discovery::windows::RegistryValue;

namespace {

RegistryValue value_of(FuzzedDataProvider& input) {
  RegistryValue value;
  value.value_type = input.ConsumeIntegralInRange<std::uint32_t>(0, 11);  // what reading lets through
  value.data = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  RegistryValue port_value = value_of(input);
  RegistryValue pid_value = value_of(input);
  RegistryValue pipe_value = value_of(input);
  std::string image = input.ConsumeRemainingBytesAsString();

  auto port = server_discovery::windows::registry_u32(port_value);
  auto pid = server_discovery::windows::registry_u32(pid_value);
  const bool numeric = port_value.value_type == 4 || port_value.value_type == 5;  // REG_DWORD, big-endian
  check(bool(port) == (numeric && port_value.data.size() == 4), "a port read from the wrong type or size");
  if (port && pid) {
    auto usable = server_discovery::windows::registered_port(*port, *pid);
    check(bool(usable) == (*port != 0 && *port <= 65535 && *pid != 0), "a registration judged wrongly");
    if (usable) check(*usable == *port, "the port changed on the way");
  }

  auto pipe = bootstrap::windows::bootstrap_pipe_name_of(pipe_value);
  const auto type = pipe_value.value_type;
  check(pipe.has_value() == (type == 1 || type == 2 || type == 7), "a pipe name read from the wrong type");

  (void)server_discovery::windows::is_expected_server_image(image);
  return 0;
}
