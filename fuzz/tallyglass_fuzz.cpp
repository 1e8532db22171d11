// tallyglass's conversion of preference values to JSON and its writer, over
// value trees generated from the input: every kind, dictionaries with keys of
// any kind (some large), reals of every bit pattern. The report must be, byte
// for byte, what a second writer made apart from it gives: keys in the
// platform's order, strings escaped the one way, reals in their shortest form.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "json_output.hpp"
#include "json_safe.hpp"

using namespace tallyglass;

namespace {

// Deeper trees are generated rarely by chance; the bound keeps the run
// about what the writer does, not about stack depth.
constexpr int MAX_TREE_DEPTH = 48;

// A code point for text: often one of the characters that the key order and
// the escaping treat apart (digits, letters of either case, characters the
// writer escapes, characters beyond ASCII and beyond the 16-bit range), so
// that keys collide on their order's every rule; otherwise any.
char32_t code_point(FuzzedDataProvider& input) {
  static constexpr char32_t tricky[] = {U'0', U'1', U'9', U'a', U'A', U'b', U'B', U'z', U'Z', U'_', U' ', U'/',
                                        U'"', U'\\', U'\b', U'\f', U'\n', U'\r', U'\t', 0x00, 0x1F, 0x7F, 0xE9,
                                        0xC9, 0x660, 0xFF10, 0xFF21, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1:
      return tricky[input.ConsumeIntegralInRange<std::size_t>(0, std::size(tricky) - 1)];
    case 2:
      return input.ConsumeIntegralInRange<char32_t>(0, 0x7F);
    default: {
      char32_t point = input.ConsumeIntegralInRange<char32_t>(0, 0x10FFFF);
      return point >= 0xD800 && point <= 0xDFFF ? 0xFFFD : point;
    }
  }
}

// Preference text is Unicode: UTF-8 of code points, surrogates left out.
std::string text(FuzzedDataProvider& input) {
  std::string out;
  const auto count = input.ConsumeIntegralInRange<int>(0, 12);
  for (int i = 0; i < count; ++i) {
    char32_t point = code_point(input);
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
      // Now and then a dictionary larger than the sort's run of insertion
      // sorting (16), so that its partitioning and heap paths are taken.
      const auto count = input.ConsumeIntegralInRange<int>(0, 7) == 0 ? input.ConsumeIntegralInRange<int>(17, 80)
                                                                      : input.ConsumeIntegralInRange<int>(0, 6);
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

// A second writer, written apart from the product's, for what the report
// must look like.
class ExpectedWriter {
 public:
  // Nothing when the value holds a number JSON cannot represent.
  std::optional<std::string> write(const JsonValue& value) {
    out_.clear();
    if (!value_of(value)) return std::nullopt;
    return out_;
  }

 private:
  bool value_of(const JsonValue& value) {
    if (auto* s = std::get_if<std::string>(&value.v)) {
      string_of(*s);
    } else if (auto* i = std::get_if<std::int64_t>(&value.v)) {
      out_ += std::to_string(*i);
    } else if (auto* d = std::get_if<double>(&value.v)) {
      if (!std::isfinite(*d)) return false;
      out_ += real_of(*d);
    } else if (auto* b = std::get_if<bool>(&value.v)) {
      out_ += *b ? "true" : "false";
    } else if (auto* a = std::get_if<JsonArray>(&value.v)) {
      out_ += '[';
      for (const auto& item : *a) {
        if (&item != &a->front()) out_ += ',';
        if (!value_of(item)) return false;
      }
      out_ += ']';
    } else {
      const auto& object = std::get<JsonObject>(value.v);
      std::vector<SortKey> members;
      for (const auto& member : object) members.push_back({parts_of(member.first), units_of(member.first), &member});
      std::sort(members.begin(), members.end(), [](const SortKey& a, const SortKey& b) { return before(a, b); });
      out_ += '{';
      for (const auto& member : members) {
        if (&member != &members.front()) out_ += ',';
        string_of(member.member->first);
        out_ += ':';
        if (!value_of(member.member->second)) return false;
      }
      out_ += '}';
    }
    return true;
  }

  // Quotation mark, backslash and slash escaped, the five control characters
  // with a short form by it, the other controls as \u00xx; the rest as it is.
  void string_of(const std::string& text) {
    out_ += '"';
    for (unsigned char c : text) {
      const char* named = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '/' ? "\\/" : c == 0x08 ? "\\b"
                          : c == 0x0C ? "\\f" : c == 0x0A ? "\\n" : c == 0x0D ? "\\r" : c == 0x09 ? "\\t" : nullptr;
      if (named) {
        out_ += named;
      } else if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out_ += escaped;
      } else {
        out_ += static_cast<char>(c);
      }
    }
    out_ += '"';
  }

  // The fewest significant digits (and the exponent of the first) that read
  // back as x: at each count the nearest such text, or one unit in its last
  // place either side of it (the nearest may miss x where a neighbour hits).
  static std::pair<std::string, int> shortest_digits(double x) {
    char buffer[64];
    for (int count = 1;; ++count) {
      std::snprintf(buffer, sizeof buffer, "%.*e", count - 1, x);
      std::string text = buffer;
      const auto e = text.find('e');
      std::string digits = text.substr(0, e);
      digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
      const int exponent = std::atoi(text.c_str() + e + 1);
      std::vector<std::pair<std::string, int>> candidates{{digits, exponent}};
      if (count < 17) {
        for (int step : {1, -1}) {
          std::string next = digits;
          int carry = step;
          for (auto it = next.rbegin(); it != next.rend() && carry != 0; ++it) {
            int d = (*it - '0') + carry;
            carry = d > 9 ? 1 : d < 0 ? -1 : 0;
            *it = static_cast<char>('0' + (d + 10) % 10);
          }
          int next_exponent = exponent;
          if (carry > 0) next.insert(next.begin(), '1'), ++next_exponent;
          if (next[0] == '0' && next.size() > 1) next.erase(next.begin()), --next_exponent;
          candidates.emplace_back(next, next_exponent);
        }
      }
      const std::pair<std::string, int>* best = nullptr;
      long double best_distance = 0;
      for (const auto& candidate : candidates) {
        std::string back = candidate.first.substr(0, 1) + "." + candidate.first.substr(1) + "e" +
                           std::to_string(candidate.second);
        if (std::strtod(back.c_str(), nullptr) != x) continue;
        long double distance = std::fabs(std::strtold(back.c_str(), nullptr) - static_cast<long double>(x));
        if (!best || distance < best_distance) best = &candidate, best_distance = distance;
      }
      if (best) {
        std::string found = best->first;
        while (found.size() > 1 && found.back() == '0') found.pop_back();
        return {found, best->second};
      }
    }
  }

  // The shortest digits that read back to the same double, laid out plainly
  // or with an exponent, whichever is shorter (plainly on a tie); a text
  // nearer the value wins among texts of one length.
  static std::string real_of(double x) {
    std::string sign = std::signbit(x) ? "-" : "";
    x = std::fabs(x);
    char buffer[400];
    auto [digits, exponent] = shortest_digits(x);
    std::string exp_text = std::to_string(std::abs(exponent));
    if (exp_text.size() < 2) exp_text.insert(0, "0");
    const std::string scientific = digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") + "e" +
                 (exponent < 0 ? "-" : "+") + exp_text;
    std::string plain;
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      plain = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // A whole number: as long as its shortest digits padded with zeros,
      // and of those texts the exact value is the nearest.
      std::snprintf(buffer, sizeof buffer, "%.0f", x);
      plain = buffer;
    } else {
      plain = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + (plain.size() <= scientific.size() ? plain : scientific);
  }

  // The key as UTF-16 code units, then as a list of parts: a run of digits
  // (its value: the digits without leading zeros) or one code unit with
  // ASCII letters folded to lower case.
  struct Part {
    bool number;
    std::u16string text;
  };
  static std::vector<Part> parts_of(const std::string& key) {
    std::u16string units = units_of(key);
    std::vector<Part> parts;
    for (std::size_t i = 0; i < units.size();) {
      char16_t c = units[i];
      if (c >= u'0' && c <= u'9') {
        std::size_t end = i;
        while (end < units.size() && units[end] >= u'0' && units[end] <= u'9') ++end;
        std::u16string run = units.substr(i, end - i);
        run.erase(0, std::min(run.find_first_not_of(u'0'), run.size() - 1));
        parts.push_back({true, run});
        i = end;
      } else {
        parts.push_back({false, std::u16string(1, c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c)});
        ++i;
      }
    }
    return parts;
  }
  static std::u16string units_of(const std::string& utf8) {
    std::u16string units;
    for (std::size_t i = 0; i < utf8.size();) {
      const unsigned char lead = static_cast<unsigned char>(utf8[i]);
      const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
      char32_t point = lead & (0x7F >> extra);
      for (int k = 1; k <= extra; ++k) point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
      i += 1 + extra;
      if (point > 0xFFFF) {
        units += static_cast<char16_t>(0xD7C0 + (point >> 10));
        units += static_cast<char16_t>(0xDC00 | (point & 0x3FF));
      } else {
        units += static_cast<char16_t>(point);
      }
    }
    return units;
  }
  struct SortKey {
    std::vector<Part> parts;
    std::u16string units;
    const JsonObject::value_type* member;
  };
  // Parts compared in turn (two numbers by value, otherwise the part's
  // first unit); a key that is a leading part of the other comes first;
  // keys equal so far are ordered by their code units.
  static bool before(const SortKey& a, const SortKey& b) {
    const auto& pa = a.parts;
    const auto& pb = b.parts;
    for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
      if (pa[i].number && pb[i].number) {
        if (pa[i].text.size() != pb[i].text.size()) return pa[i].text.size() < pb[i].text.size();
        if (int c = pa[i].text.compare(pb[i].text)) return c < 0;
      } else {
        char16_t x = pa[i].number ? u'0' : pa[i].text[0], y = pb[i].number ? u'0' : pb[i].text[0];
        if (x != y) return x < y;
      }
    }
    if (pa.size() != pb.size()) return pa.size() < pb.size();
    return a.units < b.units;
  }

  std::string out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const PreferenceValue value = tree(input, 0);
  auto safe = json_safe(value);
  if (!safe) return 0;
  auto written = serialize_sorted(*safe);
  const auto expected = ExpectedWriter().write(*safe);
  if (auto* error = std::get_if<SerializeError>(&written)) {
    check(!error->text.empty(), "a refusal without a reason");
    check(!expected, "a report refused that JSON can carry");
    return 0;
  }
  const auto& bytes = std::get<std::string>(written);
  check(expected.has_value(), "a number JSON cannot represent was written");
  if (bytes != *expected) std::fprintf(stderr, "written:  %s\nexpected: %s\n", bytes.c_str(), expected->c_str());
  check(bytes == *expected, "the report differs from the independent writer's (key order, escaping or numbers)");
  check(nlohmann::json::accept(bytes), "the report is not JSON");
  return 0;
}
