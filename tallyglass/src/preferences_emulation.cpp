// The preference system of the platform emulation: one file per domain for
// the user's values and one per domain for what an administrator forces,
// under <root>/macos (see docs/emulation.md). Each read opens the file
// afresh, as the real preference system answers from its current state.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "preferences.hpp"

namespace tallyglass {

namespace {

using nlohmann::json;

std::string emulation_root() {
  const char* root = std::getenv("VORN_EMU_ROOT");
  if (root != nullptr && *root != '\0') return root;
  return "/tmp/vorn-emu-" + std::to_string(::getuid());
}

std::optional<double> decode_real(const json& data) {
  if (data.is_number()) return data.get<double>();
  if (!data.is_string()) return std::nullopt;
  const auto& text = data.get_ref<const std::string&>();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

std::optional<PreferenceData> decode_hex(const json& data) {
  if (!data.is_string()) return std::nullopt;
  const auto& text = data.get_ref<const std::string&>();
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  PreferenceData out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = nibble(text[i]), low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// Turns one typed entry into a value. Nesting beyond kMaxNesting stops the
// walk before it recurses any further and marks the reading too deep.
class Decoder {
 public:
  AppValue read(const json& typed) {
    auto value = decode(typed, 0);
    if (too_deep_) return NestedTooDeep{};
    if (!value) return std::monostate{};
    return std::move(*value);
  }

 private:
  // A value is an object with one member that names its kind.
  std::optional<PreferenceValue> decode(const json& typed, int depth) {
    if (!typed.is_object() || typed.size() != 1) return std::nullopt;
    const auto member = typed.begin();
    const std::string& kind = member.key();
    const json& data = member.value();
    if (kind == "string" && data.is_string()) return PreferenceValue{data.get<std::string>()};
    if (kind == "integer" && data.is_number_integer()) {
      if (data.is_number_unsigned() &&
          data.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return PreferenceValue{data.get<std::int64_t>()};
    }
    if (kind == "real") {
      if (auto real = decode_real(data)) return PreferenceValue{*real};
      return std::nullopt;
    }
    if (kind == "boolean" && data.is_boolean()) return PreferenceValue{data.get<bool>()};
    if (kind == "date" && data.is_number()) return PreferenceValue{PreferenceDate{data.get<double>()}};
    if (kind == "data") {
      if (auto bytes = decode_hex(data)) return PreferenceValue{std::move(*bytes)};
      return std::nullopt;
    }
    if (kind != "array" && kind != "dictionary") return std::nullopt;
    if (depth == kMaxNesting) {
      too_deep_ = true;
      return std::nullopt;
    }
    return kind == "array" ? decode_array(data, depth + 1) : decode_dictionary(data, depth + 1);
  }

  std::optional<PreferenceValue> decode_array(const json& data, int depth) {
    if (!data.is_array()) return std::nullopt;
    PreferenceArray out;
    for (const auto& element : data) {
      auto value = decode(element, depth);
      if (!value) return std::nullopt;
      out.push_back(std::move(*value));
    }
    return PreferenceValue{std::move(out)};
  }

  // A list of [key, value] pairs, so that keys of any kind can be written. A
  // string key given again replaces the earlier entry, as in a dictionary.
  std::optional<PreferenceValue> decode_dictionary(const json& data, int depth) {
    if (!data.is_array()) return std::nullopt;
    PreferenceDictionary out;
    for (const auto& pair : data) {
      if (!pair.is_array() || pair.size() != 2) return std::nullopt;
      auto key = decode(pair[0], depth);
      auto value = key ? decode(pair[1], depth) : std::nullopt;
      if (!key || !value) return std::nullopt;
      auto* text = std::get_if<std::string>(&key->v);
      auto same = text == nullptr ? out.end() : std::find_if(out.begin(), out.end(), [&](const auto& entry) {
        auto* other = std::get_if<std::string>(&entry.first.v);
        return other != nullptr && *other == *text;
      });
      if (same != out.end()) {
        same->second = std::move(*value);
      } else {
        out.emplace_back(std::move(*key), std::move(*value));
      }
    }
    return PreferenceValue{std::move(out)};
  }

  bool too_deep_ = false;
};

// The domain names a file of its own: a name that would reach outside the
// layer's directory is a domain nobody has.
bool is_plain_file_name(const std::string& domain) {
  return !domain.empty() && domain != "." && domain != ".." && domain.find('/') == std::string::npos;
}

// A layer's value for a key. A missing, unreadable or damaged file holds
// nothing, as a damaged property list does; so does a damaged entry.
AppValue read_layer(const char* layer, const std::string& key, const std::string& application_id) {
  if (!is_plain_file_name(application_id)) return std::monostate{};
  std::ifstream file(emulation_root() + "/macos/" + layer + "/" + application_id + ".json", std::ios::binary);
  if (!file) return std::monostate{};
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::monostate{};
  auto found = document.find(key);
  if (found == document.end()) return std::monostate{};
  return Decoder{}.read(*found);
}

bool holds_nothing(const AppValue& value) { return std::holds_alternative<std::monostate>(value); }

class EmulatedPreferences final : public PreferenceSource {
 public:
  bool app_value_is_forced(const std::string& key, const std::string& application_id) override {
    return !holds_nothing(read_layer("preferences-forced", key, application_id));
  }
  // A forced value is the one the application sees.
  AppValue copy_app_value(const std::string& key, const std::string& application_id) override {
    auto forced = read_layer("preferences-forced", key, application_id);
    if (!holds_nothing(forced)) return forced;
    return read_layer("preferences", key, application_id);
  }
};

}  // namespace

std::unique_ptr<PreferenceSource> make_preference_source() { return std::make_unique<EmulatedPreferences>(); }

}  // namespace tallyglass
