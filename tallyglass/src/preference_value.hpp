// What the preference system can hold for a key: the property-list kinds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tallyglass {

struct PreferenceValue;

// Seconds since 2001-01-01 00:00:00 UTC, as the preference system counts.
struct PreferenceDate {
  double since_reference_date = 0;
};
struct PreferenceData {
  std::vector<std::uint8_t> bytes;
};
using PreferenceArray = std::vector<PreferenceValue>;
// Keys may be of any kind; a dictionary holds each key once.
using PreferenceDictionary = std::vector<std::pair<PreferenceValue, PreferenceValue>>;

// Text is UTF-8. Booleans are numbers to the preference system but stay
// their own kind here so that they print as true and false.
struct PreferenceValue {
  std::variant<std::string, std::int64_t, double, bool, PreferenceDate, PreferenceData, PreferenceArray,
               PreferenceDictionary>
      v;
};

// How deeply arrays and dictionaries may nest in a value the program
// reports. Reading, converting and writing a value all walk it recursively,
// and the platform's JSON writer does too; a bound keeps every walk far
// from the end of the stack.
inline constexpr int kMaxNesting = 512;

// A value nested deeper than kMaxNesting; the report is refused.
struct NestedTooDeep {};

// One key's reading: no value, the value, or one too deep to report.
using AppValue = std::variant<std::monostate, PreferenceValue, NestedTooDeep>;

}  // namespace tallyglass
