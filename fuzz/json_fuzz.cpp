// The strict JSON reader and the writer: whatever is read is written, and
// what is written reads back equal and is written again byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.hpp"
#include "vorn_ipc/json.hpp"

using namespace vorn_ipc;

namespace {

int depth_of(const json::Value& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse(text)) {
    check(depth_of(*value) <= json::MAX_DEPTH, "read deeper than the nesting limit");
    auto written = json::dump(*value);
    check(bool(written), "a value that was read cannot be written");
    auto again = json::parse(*written);
    check(bool(again), "written text does not read back");
    check(*again == *value, "written text reads back different");
    auto rewritten = json::dump(*again);
    check(rewritten && *rewritten == *written, "writing is not stable");
  }

  // Any bytes as a string value: written (when they are UTF-8) and read back.
  json::Value string_value = std::string(text);
  if (auto written = json::dump(string_value)) {
    std::string literal;
    json::write_string(text, literal);
    check(literal == *written, "a string is written two ways");
    auto again = json::parse(*written);
    check(again && *again == string_value, "a written string reads back different");
  }
  return 0;
}
