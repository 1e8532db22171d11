// Optional observation hooks. Nothing in the system installs either, so
// every metric and echo result is built and then skipped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn_ipc::metrics {

using Labels = std::map<std::string, std::string>;

class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  virtual void record(const std::string& name, Labels labels) = 0;
};

// (name, value) pairs to a map; a name given twice keeps its last value.
Labels labels(std::vector<std::pair<std::string, std::string>> pairs);

// Records when a sink is present; does nothing otherwise.
inline void record(const std::shared_ptr<MetricsSink>& sink, const std::string& name, Labels l = {}) {
  if (sink) sink->record(name, std::move(l));
}

struct EchoResult {
  std::uint64_t latency_ms = 0;
  std::uint32_t consecutive_failures = 0;
  bool success = false;
};

class EchoObserver {
 public:
  virtual ~EchoObserver() = default;
  virtual void on_echo_result(const EchoResult& result) = 0;
};

}  // namespace vorn_ipc::metrics
