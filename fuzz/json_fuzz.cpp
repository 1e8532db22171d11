// The strict JSON reader and the writer: the reader accepts exactly what a
// strict RFC 8259 parser (nlohmann's, without comments) accepts, but for the
// differences that are ours by design; whatever is read is written, and what
// is written reads back equal and is written again byte for byte.
//
// Our reader rejects, where nlohmann accepts:
//   - nesting deeper than json::MAX_DEPTH (nlohmann has no limit);
//   - a number beyond the range of a double (nlohmann reads it as an
//     infinity);
//   - a leading byte order mark (nlohmann skips one; we take only whitespace
//     before the value).
// Nothing is accepted that nlohmann rejects. nlohmann takes a NUL byte for
// the end of the input; JSON has no place for one outside a string nor raw
// inside one, so a text with a NUL byte must be rejected.
#include <cmath>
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

bool has_infinity(const json::Value& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (!value.is_structured()) return false;
  for (const auto& item : value)
    if (has_infinity(item)) return true;
  return false;
}

// nlohmann has no depth limit of its own, and a text nested thousands deep
// would take its recursive destructor down with it: the nesting is measured
// on the text (valid JSON once nlohmann accepts it) before anything is built.
int nesting_of(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Why nlohmann's verdict of acceptance may differ from ours, or null.
const char* difference_by_design(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return "a byte order mark";
  if (nesting_of(text) > json::MAX_DEPTH) return "nesting beyond the limit";
  auto value = json::Value::parse(text, nullptr, false);
  if (!value.is_discarded() && has_infinity(value)) return "a number beyond a double";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  const bool strict = text.find('\0') == std::string_view::npos && json::Value::accept(text);
  if (bool(value) && !strict) check(false, "read a text that a strict parser rejects");
  if (!value && strict) check(difference_by_design(text) != nullptr, "rejected a text that a strict parser accepts");

  if (value) {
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
