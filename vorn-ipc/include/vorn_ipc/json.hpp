// The JSON conventions every part of the client follows: objects keep their
// keys in byte order (a repeated key keeps its last value), integers that fit
// 64 bits stay integers, everything else is a double written in its shortest
// form, strings are escaped in exactly one way, and nesting is limited.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "vorn_ipc/result.hpp"

namespace vorn_ipc::json {

// nlohmann's default object is a std::map<std::string, ...>: byte order.
using Value = nlohmann::json;

// Arrays and objects nest at most this deep, the outermost one included.
inline constexpr int MAX_DEPTH = 127;

// A JSON failure (reading or writing); its text is shown as it stands.
struct Error {
  std::string message;
  // Position of a reading failure; 0 when it has none. Lines count from 1;
  // the column counts bytes on that line through the offending one (at the
  // end of the text: the bytes of the last line, so 0 for empty text).
  std::size_t line = 0;
  std::size_t column = 0;
};

// Reads exactly one JSON value (RFC 8259, UTF-8) with only whitespace
// around it. The message of a failure names what went wrong and, where it
// has a position, ends with " at line L column C".
Result<Value, Error> parse(std::string_view text);

// What dump(parse(text)) gives, or parse's failure, without building the
// value: the text is checked and written in one pass.
Result<std::string, Error> normalize(std::string_view text);
// Appends to `out`; on failure `out` is left as it was.
Result<void, Error> normalize_to(std::string_view text, std::string& out);

// Writes compact UTF-8 JSON. Fails only for a string that is not valid
// UTF-8 or a number that JSON cannot hold.
Result<std::string, Error> dump(const Value& value);
// Appends to `out`; same rules.
Result<void, Error> dump_to(const Value& value, std::string& out);

// Writes a JSON string literal (with its quotes) by the escaping rule.
void write_string(std::string_view s, std::string& out);
// As dump_to for a string value holding `s`, without making one.
Result<void, Error> dump_string_to(std::string_view s, std::string& out);

}  // namespace vorn_ipc::json
