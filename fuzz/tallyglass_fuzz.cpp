// tallyglass's conversion of preference values to JSON and its writer, over
// value trees generated from the input: every kind, dictionaries with keys of
// any kind, reals of every bit pattern.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "json_output.hpp"
#include "json_safe.hpp"

using namespace tallyglass;

namespace {

// Deeper trees are generated rarely by chance; the bound keeps the run
// about what the writer does, not about stack depth.
constexpr int MAX_TREE_DEPTH = 48;

// Preference text is Unicode: UTF-8 of code points, surrogates left out.
std::string text(FuzzedDataProvider& input) {
  std::string out;
  const auto count = input.ConsumeIntegralInRange<int>(0, 12);
  for (int i = 0; i < count; ++i) {
    char32_t point = input.ConsumeBool() ? input.ConsumeIntegralInRange<char32_t>(0, 0x7F)
                                         : input.ConsumeIntegralInRange<char32_t>(0, 0x10FFFF);
    if (point >= 0xD800 && point <= 0xDFFF) point = 0xFFFD;
    if (point < 0x80) {
      out += static_cast<char>(point);
    } else if (point < 0x800) {
      out += static_cast<char>(0xC0 | (point >> 6));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      out += static_cast<char>(0xE0 | (point >> 12));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (point >> 18));
      out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return out;
}

double any_double(FuzzedDataProvider& input) {
  auto bits = input.ConsumeIntegral<std::uint64_t>();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

PreferenceValue tree(FuzzedDataProvider& input, int depth) {
  const int last_kind = depth >= MAX_TREE_DEPTH ? 5 : 7;
  switch (input.ConsumeIntegralInRange<int>(0, last_kind)) {
    case 0:
      return {text(input)};
    case 1:
      return {input.ConsumeIntegral<std::int64_t>()};
    case 2:
      return {input.ConsumeBool() ? any_double(input) : input.ConsumeIntegral<std::int32_t>() / 8.0};
    case 3:
      return {input.ConsumeBool()};
    case 4:
      return {PreferenceDate{any_double(input)}};
    case 5:
      return {PreferenceData{input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<int>(0, 8))}};
    case 6: {
      PreferenceArray array;
      const auto count = input.ConsumeIntegralInRange<int>(0, 6);
      for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) array.push_back(tree(input, depth + 1));
      return {std::move(array)};
    }
    default: {
      PreferenceDictionary dictionary;
      const auto count = input.ConsumeIntegralInRange<int>(0, 6);
      for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        // Mostly text keys; now and then a key of another kind.
        PreferenceValue key = input.ConsumeIntegralInRange<int>(0, 15) == 0 ? tree(input, MAX_TREE_DEPTH)
                                                                           : PreferenceValue{text(input)};
        dictionary.emplace_back(std::move(key), tree(input, depth + 1));
      }
      return {std::move(dictionary)};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const PreferenceValue value = tree(input, 0);
  auto safe = json_safe(value);
  if (!safe) return 0;
  auto written = serialize_sorted(*safe);
  if (auto* error = std::get_if<SerializeError>(&written)) {
    check(!error->text.empty(), "a refusal without a reason");
    return 0;
  }
  const auto& bytes = std::get<std::string>(written);
  check(nlohmann::json::accept(bytes), "the report is not JSON");
  return 0;
}
