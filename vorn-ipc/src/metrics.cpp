/*
 * Builds a Labels map from name-value pairs; a repeated name keeps its last value.
 */
#include "vorn_ipc/metrics.hpp"

namespace vorn_ipc::metrics {

Labels labels(std::vector<std::pair<std::string, std::string>> pairs) {
  Labels out;
  for (auto& [name, value] : pairs) out[std::move(name)] = std::move(value);
  return out;
}

}  // namespace vorn_ipc::metrics
