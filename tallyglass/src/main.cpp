// tallyglass <bundleId> <key> [<key> ...]
// Prints, as one JSON object, each key's value in the application's
// preferences and whether an administrator forces it.
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "json_output.hpp"
#include "json_safe.hpp"
#include "preferences.hpp"

namespace {

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // a continuation byte, or a lead only overlong forms use
}

// Arguments are text to the preference system; bytes that are not UTF-8
// become U+FFFD rather than reaching it, or the output, as they are.
std::string text_of(const char* argument) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(argument);
  while (*p != 0) {
    const std::size_t length = sequence_length(*p);
    // The second byte's range rules out overlong forms, surrogates and
    // points beyond U+10FFFF; the terminating NUL fails every range.
    const unsigned char low = *p == 0xE0 ? 0xA0 : *p == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = *p == 0xED ? 0x9F : *p == 0xF4 ? 0x8F : 0xBF;
    bool valid = length > 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = k == 1 ? p[k] >= low && p[k] <= high : p[k] >= 0x80 && p[k] <= 0xBF;
    }
    if (valid) {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallyglass;
  if (argc < 3) {
    write_standard_error("usage: tallyglass <bundleId> <key> [<key> ...]\n");
    return 2;
  }
  const std::string application_id = text_of(argv[1]);
  auto preferences = make_preference_source();

  JsonObject result;
  for (int i = 2; i < argc; ++i) {
    const std::string key = text_of(argv[i]);
    JsonObject entry;
    entry.emplace("forced", JsonValue{preferences->app_value_is_forced(key, application_id)});
    auto value = preferences->copy_app_value(key, application_id);
    if (std::holds_alternative<NestedTooDeep>(value)) {
      write_standard_error("failed to serialize result: a value nests arrays and dictionaries more than " +
                           std::to_string(kMaxNesting) + " levels deep\n");
      return 1;
    }
    if (auto* held = std::get_if<PreferenceValue>(&value)) {
      if (auto safe = json_safe(*held)) entry.emplace("value", std::move(*safe));
    }
    // A key named twice is read twice; the later reading stands.
    result.insert_or_assign(key, JsonValue{std::move(entry)});
  }

  auto text = serialize_sorted(JsonValue{std::move(result)});
  if (auto* error = std::get_if<SerializeError>(&text)) {
    write_standard_error("failed to serialize result: " + error->text + "\n");
    return 1;
  }
  write_standard_output(std::get<std::string>(text));
  return 0;
}
