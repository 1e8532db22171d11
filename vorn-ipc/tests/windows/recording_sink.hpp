// A metrics sink that keeps what it is given, with the time of each record.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "vorn_ipc/metrics.hpp"

namespace stage {

// One call to record, stamped with the steady-clock time at which it was stored.
struct Metric {
  std::string name;
  vorn_ipc::metrics::Labels labels;
  std::chrono::steady_clock::time_point at;
};

class RecordingSink : public vorn_ipc::metrics::MetricsSink {
 public:
  // Holds the lock while appending, so the stored order is the order in which calls took the lock,
  // and stamps follow that order.
  void record(const std::string& name, vorn_ipc::metrics::Labels labels) override {
    std::lock_guard lock(mutex_);
    metrics_.push_back({name, std::move(labels), std::chrono::steady_clock::now()});
  }
  // Returns a copy taken under the lock, so callers can iterate it while other threads keep
  // recording.
  std::vector<Metric> all() const {
    std::lock_guard lock(mutex_);
    return metrics_;
  }
  // Works on one snapshot from all, keeping record order and duplicates.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& m : all()) out.push_back(m.name);
    return out;
  }
  // Filters one snapshot by exact name match, keeping record order; an unknown name gives an empty
  // vector.
  std::vector<Metric> named(const std::string& name) const {
    std::vector<Metric> out;
    for (auto& m : all())
      if (m.name == name) out.push_back(m);
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Metric> metrics_;
};

}  // namespace stage
