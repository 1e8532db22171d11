// Writing the report: the platform's JSON writer and the standard streams.
#pragma once

#include <string>
#include <variant>

#include "json_safe.hpp"

namespace tallyglass {

struct SerializeError {
  std::string text;
};

// Compact JSON with the keys of every object sorted and "/" written as "\/".
std::variant<std::string, SerializeError> serialize_sorted(const JsonValue& value);

void write_standard_output(const std::string& bytes);
void write_standard_error(const std::string& bytes);

}  // namespace tallyglass
