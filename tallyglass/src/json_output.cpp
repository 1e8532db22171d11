// Our JSON writer, byte for byte what Foundation's NSJSONSerialization gives
// with sorted keys (and nothing else) as its option: compact, slashes
// escaped, non-ASCII text as UTF-8, reals in their shortest round-trip form,
// keys in the order the platform sorts them.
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

// UTF-16, the platform's string encoding: keys compare by its code units.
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

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
char16_t fold_case(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Sorted keys come in the order of the platform's numeric, case-insensitive
// comparison with forced ordering: runs of digits compare by their value
// ("k9" before "k10"), letters without regard to case ("a" before "B"), and
// keys that are still equal by their code units ("A" before "a"). Case is
// folded for ASCII letters only.
bool key_before(const std::u16string& a, const std::u16string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t end_a = i, end_b = j;
      while (end_a < a.size() && is_digit(a[end_a])) ++end_a;
      while (end_b < b.size() && is_digit(b[end_b])) ++end_b;
      // The values: leading zeros aside, the longer run is the larger.
      std::size_t start_a = i, start_b = j;
      while (start_a + 1 < end_a && a[start_a] == u'0') ++start_a;
      while (start_b + 1 < end_b && b[start_b] == u'0') ++start_b;
      if (end_a - start_a != end_b - start_b) return end_a - start_a < end_b - start_b;
      int order = a.compare(start_a, end_a - start_a, b, start_b, end_b - start_b);
      if (order != 0) return order < 0;
      i = end_a;
      j = end_b;
      continue;
    }
    char16_t x = fold_case(a[i]), y = fold_case(b[j]);
    if (x != y) return x < y;
    ++i;
    ++j;
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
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
              [](const auto& a, const auto& b) { return key_before(a.first, b.first); });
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
