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

}  // namespace tallyglass
