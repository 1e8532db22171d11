// The one-pass writer against the reader and the writer it stands in for:
// for every input, json::normalize gives exactly the text that dump(parse)
// gives, or exactly parse's failure (message and position), and a failure
// leaves the output it appends to as it was.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "vorn_ipc/json.hpp"

using namespace vorn_ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  std::string out = "before";
  auto normalized = json::normalize_to(text, out);
  if (!value) {
    check(!normalized, "a text that parse rejects is written");
    check(normalized.error().message == value.error().message, "a failure with another message");
    check(normalized.error().line == value.error().line && normalized.error().column == value.error().column,
          "a failure at another position");
    check(out == "before", "a failure leaves part of a text behind");
    return 0;
  }
  auto dumped = json::dump(*value);
  check(bool(dumped), "a parsed value cannot be written");
  check(bool(normalized), "a text that parse reads is rejected");
  check(out == "before" + *dumped, "a text written otherwise than dump writes it");
  return 0;
}
