/*
 * Converts a preference value to a JsonValue recursively. json_safe dispatches by type and copies
 * scalars, arrays and dictionaries recurse through the helpers and keep only members that convert,
 * and any other type gives none.
 */
#include "json_safe.hpp"

#include <type_traits>

namespace tallyglass {

namespace {

std::optional<JsonValue> safe_array(const PreferenceArray& array) {
  // Built in place: moving the finished value into the optional trips a
  // false uninitialised-use warning in g++ 12.
  std::optional<JsonValue> result{std::in_place};
  auto& out = result->v.emplace<JsonArray>();
  for (const auto& element : array) {
    // An element that cannot convert is left out, so the later elements move down one index.
    if (auto safe = json_safe(element)) out.push_back(std::move(*safe));
  }
  return result;
}

std::optional<JsonValue> safe_dictionary(const PreferenceDictionary& dictionary) {
  for (const auto& [key, value] : dictionary) {
    // A single non-string key rejects the whole dictionary, and this is checked before anything is
    // built.
    if (!std::holds_alternative<std::string>(key.v)) return std::nullopt;
  }
  std::optional<JsonValue> result{std::in_place};
  auto& out = result->v.emplace<JsonObject>();
  for (const auto& [key, value] : dictionary) {
    if (auto safe = json_safe(value)) out.insert_or_assign(std::get<std::string>(key.v), std::move(*safe));
  }
  return result;
}

}  // namespace

std::optional<JsonValue> json_safe(const PreferenceValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<JsonValue> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, double> || std::is_same_v<T, bool>) {
          // Chooses the alternative by the exact type, so each scalar lands in its own alternative
          // rather than one that a converting construction might pick.
          return JsonValue{decltype(JsonValue::v)(std::in_place_type<T>, v)};
        } else if constexpr (std::is_same_v<T, PreferenceArray>) {
          return safe_array(v);
        } else if constexpr (std::is_same_v<T, PreferenceDictionary>) {
          return safe_dictionary(v);
        } else {
          return std::nullopt;
        }
      },
      value.v);
}

}  // namespace tallyglass
