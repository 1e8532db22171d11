// Our JSON writer, byte for byte what Foundation's NSJSONSerialization gives
// with sorted keys (and nothing else) as its option: compact, slashes
// escaped, non-ASCII text as UTF-8, reals in their shortest round-trip form.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

#include "json_output.hpp"

namespace tallyglass {

namespace {

// Keys are ordered as the platform's strings compare: by UTF-16 code unit,
// so text beyond U+FFFF sorts before U+E000..U+FFFF.
std::u16string utf16_of(const std::string& utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += length;
    if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
  }
  return out;
}

class Writer {
 public:
  // False once a value cannot be written; error() then says why.
  bool write(const JsonValue& value) {
    return std::visit([this](const auto& v) { return write_value(v); }, value.v);
  }
  std::string take_text() { return std::move(out_); }
  std::string take_error() { return std::move(error_); }

 private:
  bool write_value(const std::string& text) {
    write_string(text);
    return true;
  }
  bool write_value(std::int64_t number) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
    return true;
  }
  bool write_value(double number) {
    if (std::isnan(number)) return fail("JSON cannot represent the number NaN");
    if (std::isinf(number)) return fail(number > 0 ? "JSON cannot represent the number Infinity"
                                                   : "JSON cannot represent the number -Infinity");
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
    return true;
  }
  bool write_value(bool flag) {
    out_ += flag ? "true" : "false";
    return true;
  }
  bool write_value(const JsonArray& array) {
    out_ += '[';
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (i > 0) out_ += ',';
      if (!write(array[i])) return false;
    }
    out_ += ']';
    return true;
  }
  bool write_value(const JsonObject& object) {
    std::vector<std::pair<std::u16string, const JsonObject::value_type*>> members;
    members.reserve(object.size());
    for (const auto& member : object) members.emplace_back(utf16_of(member.first), &member);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_ += ',';
      write_string(members[i].second->first);
      out_ += ':';
      if (!write(members[i].second->second)) return false;
    }
    out_ += '}';
    return true;
  }

  void write_string(const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    for (char c : text) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '/': out_ += "\\/"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += "\\u00";
            out_ += hex[(c >> 4) & 0xF];
            out_ += hex[c & 0xF];
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  bool fail(const char* text) {
    error_ = text;
    return false;
  }

  std::string out_;
  std::string error_;
};

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Nobody is reading; there is no one left to tell.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::variant<std::string, SerializeError> serialize_sorted(const JsonValue& value) {
  Writer writer;
  if (!writer.write(value)) return SerializeError{writer.take_error()};
  return writer.take_text();
}

void write_standard_output(const std::string& bytes) { write_all(STDOUT_FILENO, bytes); }
void write_standard_error(const std::string& bytes) { write_all(STDERR_FILENO, bytes); }

}  // namespace tallyglass
