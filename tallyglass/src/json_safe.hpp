// The part of a preference value that JSON can carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "preference_value.hpp"

namespace tallyglass {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// The container's order is not the output's: the writer sorts the keys.
using JsonObject = std::map<std::string, JsonValue>;

// A real may still be not-a-number or infinite here; the writer refuses it.
struct JsonValue {
  std::variant<std::string, std::int64_t, double, bool, JsonArray, JsonObject> v;
};

// Strings and numbers as they are; arrays and string-keyed dictionaries with
// the members that convert; nothing for dates, data and dictionaries with a
// key that is not a string.
std::optional<JsonValue> json_safe(const PreferenceValue& value);

}  // namespace tallyglass
