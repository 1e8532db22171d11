// The current user's preferences through CoreFoundation.
#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <string>
#include <vector>

#include "preferences.hpp"

namespace tallyglass {

namespace {

// Owns one CoreFoundation reference.
class CfHandle {
 public:
  // Takes over one reference from a Create or Copy call. Copying is deleted and no move is
  // declared, so handles are only ever built in place, which C++17 guaranteed elision allows for
  // cf_string's return.
  explicit CfHandle(CFTypeRef ref) : ref_(ref) {}
  CfHandle(const CfHandle&) = delete;
  CfHandle& operator=(const CfHandle&) = delete;
  ~CfHandle() {
    // CFRelease must not be given null, and a failed Create or Copy yields null.
    if (ref_ != nullptr) CFRelease(ref_);
  }
  CFTypeRef get() const { return ref_; }

 private:
  CFTypeRef ref_;
};

// The length comes from text.size(), so bytes after an embedded NUL are kept. The last argument
// false means a byte-order mark is not treated as an encoding marker.
CfHandle cf_string(const std::string& text) {
  return CfHandle(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                          static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

// Two passes. The first, with no buffer, only measures the UTF-8 size in bytes; the second fills a
// string of exactly that size. The two lengths differ: "é€" has a CFStringGetLength of 2 UTF-16
// units but a size of 5 bytes.
std::string utf8_of(CFStringRef string) {
  CFRange all = CFRangeMake(0, CFStringGetLength(string));
  CFIndex size = 0;
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &size);
  std::string out(static_cast<std::size_t>(size), '\0');
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(out.data()), size,
                   nullptr);
  return out;
}

// Converts a property list; nesting beyond kMaxNesting is not walked but
// marked in too_deep, with an empty stand-in in its place.
PreferenceValue from_property_list(CFTypeRef ref, int depth, bool& too_deep) {
  // Only containers count toward the limit. Top-level arrays sit at depths 0 to 511, so 512 of
  // them are allowed and a 513th is refused. The empty array returned here only lets the caller
  // keep building, because copy_app_value throws away the whole result once too_deep is set.
  CFTypeID type = CFGetTypeID(ref);
  if ((type == CFArrayGetTypeID() || type == CFDictionaryGetTypeID()) && depth == kMaxNesting) {
    too_deep = true;
    return PreferenceValue{PreferenceArray{}};
  }
  if (type == CFStringGetTypeID()) return PreferenceValue{utf8_of(static_cast<CFStringRef>(ref))};
  // Comparing with 0 turns CoreFoundation's Boolean into a real bool, so the variant holds bool
  // and not one of the number kinds.
  if (type == CFBooleanGetTypeID()) return PreferenceValue{CFBooleanGetValue(static_cast<CFBooleanRef>(ref)) != 0};
  if (type == CFNumberGetTypeID()) {
    auto number = static_cast<CFNumberRef>(ref);
    std::int64_t integer = 0;
    // A number that is not stored as floating point and fits in 64 bits stays an integer. A float
    // type such as 3.0, or an integer conversion that CoreFoundation reports as lossy, falls back
    // to a double.
    if (!CFNumberIsFloatType(number) && CFNumberGetValue(number, kCFNumberSInt64Type, &integer)) {
      return PreferenceValue{integer};
    }
    double real = 0;
    CFNumberGetValue(number, kCFNumberFloat64Type, &real);
    return PreferenceValue{real};
  }
  // CoreFoundation's absolute time counts from the same reference date as PreferenceDate, so no
  // offset is applied.
  if (type == CFDateGetTypeID()) return PreferenceValue{PreferenceDate{CFDateGetAbsoluteTime(static_cast<CFDateRef>(ref))}};
  if (type == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(ref);
    PreferenceArray out;
    for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; ++i) {
      // too_deep is shared by every recursive call, so one element that is too deep marks the
      // whole reading.
      out.push_back(from_property_list(CFArrayGetValueAtIndex(array, i), depth + 1, too_deep));
    }
    return PreferenceValue{std::move(out)};
  }
  if (type == CFDictionaryGetTypeID()) {
    auto dictionary = static_cast<CFDictionaryRef>(ref);
    auto count = CFDictionaryGetCount(dictionary);
    // The two vectors come back in matching order, one slot per pair. Keys are converted at the
    // same depth as values, so a deeply nested key is refused as well.
    std::vector<const void*> keys(static_cast<std::size_t>(count)), values(static_cast<std::size_t>(count));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    PreferenceDictionary out;
    for (CFIndex i = 0; i < count; ++i) {
      out.emplace_back(from_property_list(keys[i], depth + 1, too_deep),
                       from_property_list(values[i], depth + 1, too_deep));
    }
    return PreferenceValue{std::move(out)};
  }
  PreferenceData bytes;
  if (type == CFDataGetTypeID()) {
    auto data = static_cast<CFDataRef>(ref);
    const UInt8* start = CFDataGetBytePtr(data);
    // The bytes are copied because the source handle is released in copy_app_value as soon as
    // conversion ends.
    bytes.bytes.assign(start, start + CFDataGetLength(data));
  }
  // Raw data, or something no property list holds: JSON has no form for either.
  return PreferenceValue{std::move(bytes)};
}

// Each call makes fresh CFStrings for the key and application id, and their handles release them
// when the call returns.
class CorePreferences final : public PreferenceSource {
 public:
  bool app_value_is_forced(const std::string& key, const std::string& application_id) override {
    auto cf_key = cf_string(key);
    auto cf_application = cf_string(application_id);
    return CFPreferencesAppValueIsForced(static_cast<CFStringRef>(cf_key.get()),
                                         static_cast<CFStringRef>(cf_application.get())) != 0;
  }
  AppValue copy_app_value(const std::string& key, const std::string& application_id) override {
    auto cf_key = cf_string(key);
    auto cf_application = cf_string(application_id);
    // CFPreferencesCopyAppValue follows the Copy rule, so the handle owns the result and releases
    // it after conversion.
    CfHandle value(CFPreferencesCopyAppValue(static_cast<CFStringRef>(cf_key.get()),
                                             static_cast<CFStringRef>(cf_application.get())));
    // Null means no value in any domain the lookup searches.
    if (value.get() == nullptr) return std::monostate{};
    bool too_deep = false;
    auto converted = from_property_list(value.get(), 0, too_deep);
    // Whatever was converted is dropped; the caller sees only that the value was too deep.
    if (too_deep) return NestedTooDeep{};
    return converted;
  }
};

}  // namespace

// Callers get the CoreFoundation-backed source only through the PreferenceSource interface.
std::unique_ptr<PreferenceSource> make_preference_source() { return std::make_unique<CorePreferences>(); }

}  // namespace tallyglass
