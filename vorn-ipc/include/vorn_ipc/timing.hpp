// The client's time limits and pauses. The defaults are the production
// values; tests shorten them. Hosts never see them.
#pragma once

#include <chrono>
#include <vector>

namespace vorn_ipc {

struct Timing {
  using ms = std::chrono::milliseconds;
  // A request waits this long for its response.
  ms request_timeout{10'000};
  // No server within this time after the loop starts (or a connected
  // server is lost): "service_not_found".
  ms discovery_timeout{30'000};
  // Echo checks: the pause between the end of one check and the next, and
  // the limit of one check.
  ms echo_interval{60'000};
  ms echo_timeout{5'000};
  // Pauses after failed connect attempts 1 and 2.
  std::vector<ms> connect_retry_delays{ms{1'000}, ms{2'000}};
  // Bounds of one connect attempt: the TCP connect and the TLS handshake.
  ms tcp_connect_timeout{5'000};
  ms tls_handshake_timeout{10'000};
  // Bootstrap exchange attempts: the limit of each, and the pauses after
  // failed attempts 1 and 2.
  ms bootstrap_attempt_timeout{5'000};
  std::vector<ms> bootstrap_retry_delays{ms{100}, ms{200}};
  // Windows: pauses between reads of the bootstrap pipe name while absent.
  std::vector<ms> pipe_name_retry_delays{ms{500}, ms{1'000}, ms{2'000}};
};

}  // namespace vorn_ipc
