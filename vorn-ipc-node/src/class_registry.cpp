/*
 * Keeps a process-wide list of classes that record_class and record_members fill while the library
 * loads, and turns each record into a JavaScript class on a module's exports when
 * define_recorded_classes runs. Records are matched by name, so a name recorded twice stays one
 * record and its members pile up in call order. Definition goes through the records in the order
 * they were first recorded and stops at the first class that cannot be defined or exported,
 * returning that failure.
 */
#include "class_registry.hpp"

#include <string>
#include <vector>

namespace vorn_ipc_node {

namespace {

struct ClassRecord {
  std::string name;
  std::vector<MemberRecord> members;
};

// Filled by load-time initialisers, so it is made on first use.
std::vector<ClassRecord>& records() {
  static std::vector<ClassRecord> all;
  return all;
}

// Linear search by name. The reference it returns points into the vector, so a later emplace_back
// can invalidate it; callers use it at once and keep nothing.
ClassRecord& record_named(const char* name) {
  for (auto& record : records()) {
    if (record.name == name) return record;
  }
  return records().emplace_back(ClassRecord{name, {}});
}

BindingResult<void> define_class(napi_env env, napi_value exports, const ClassRecord& record) {
  napi_callback constructor = nullptr;
  std::vector<napi_property_descriptor> methods;
  for (const auto& member : record.members) {
    // A constructor entry becomes the class's constructor, not a property; with several, the last
    // one wins, and with none the constructor stays null.
    if (member.constructor) {
      constructor = member.callback;
      continue;
    }
    napi_property_descriptor descriptor{};
    descriptor.utf8name = member.name;
    descriptor.method = member.callback;
    descriptor.attributes =
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
    methods.push_back(descriptor);
  }
  auto failure = [&] {
    return "Failed to register class `" + record.name + "` generate by struct `" + record.name + "`";
  };
  napi_value cls = nullptr;
  auto defined = check(env,
                       napi_define_class(env, record.name.data(), record.name.size(), constructor, nullptr,
                                         methods.size(), methods.data(), &cls),
                       failure);
  if (!defined) return defined;
  // The class is set on exports only once it has been defined.
  return check(env, napi_set_named_property(env, exports, record.name.c_str(), cls), failure);
}

}  // namespace

void record_class(const char* name) { record_named(name); }

void record_members(const char* name, std::initializer_list<MemberRecord> members) {
  auto& record = record_named(name);
  record.members.insert(record.members.end(), members.begin(), members.end());
}

BindingResult<void> define_recorded_classes(napi_env env, napi_value exports) {
  for (const auto& record : records()) {
    auto defined = define_class(env, exports, record);
    if (!defined) return defined;
  }
  return {};
}

}  // namespace vorn_ipc_node
