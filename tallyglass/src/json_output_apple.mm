// The report's JSON through Foundation, written with NSFileHandle.
#import <Foundation/Foundation.h>

#include <string>
#include <type_traits>
#include <variant>

#include "json_output.hpp"

namespace tallyglass {

namespace {

NSString* ns_string(const std::string& text) {
  return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

std::string std_string(NSString* text) {
  const char* utf8 = text.UTF8String;
  return utf8 != nullptr ? std::string(utf8) : std::string();
}

id foundation_object(const JsonValue& value) {
  return std::visit(
      [](const auto& v) -> id {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return ns_string(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return [NSNumber numberWithLongLong:v];
        } else if constexpr (std::is_same_v<T, double>) {
          return [NSNumber numberWithDouble:v];
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? @YES : @NO;
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          NSMutableArray* array = [NSMutableArray arrayWithCapacity:v.size()];
          for (const auto& element : v) [array addObject:foundation_object(element)];
          return array;
        } else {
          NSMutableDictionary* dictionary = [NSMutableDictionary dictionaryWithCapacity:v.size()];
          for (const auto& [key, member] : v) dictionary[ns_string(key)] = foundation_object(member);
          return dictionary;
        }
      },
      value.v);
}

void write_to(NSFileHandle* handle, const std::string& bytes) {
  @autoreleasepool {
    [handle writeData:[NSData dataWithBytes:bytes.data() length:bytes.size()]];
  }
}

}  // namespace

std::variant<std::string, SerializeError> serialize_sorted(const JsonValue& value) {
  @autoreleasepool {
    NSError* error = nil;
    NSData* data = nil;
    // A number JSON cannot represent is raised, not returned as an error.
    @try {
      data = [NSJSONSerialization dataWithJSONObject:foundation_object(value)
                                             options:NSJSONWritingSortedKeys
                                               error:&error];
    } @catch (NSException* exception) {
      return SerializeError{std_string(exception.reason)};
    }
    if (data == nil) return SerializeError{std_string(error.localizedDescription)};
    return std::string(static_cast<const char*>(data.bytes), data.length);
  }
}

void write_standard_output(const std::string& bytes) { write_to([NSFileHandle fileHandleWithStandardOutput], bytes); }
void write_standard_error(const std::string& bytes) { write_to([NSFileHandle fileHandleWithStandardError], bytes); }

}  // namespace tallyglass
