// Classes recorded while the library loads and defined on each module's
// exports when the host registers it.
#pragma once

#include <initializer_list>

#include "status.hpp"

namespace vorn_ipc_node {

struct MemberRecord {
  const char* name;
  napi_callback callback;
  bool constructor;
};

// Records a class without members; a name recorded again is merged.
void record_class(const char* name);
// Appends members to the class of that name.
void record_members(const char* name, std::initializer_list<MemberRecord> members);

// Defines every recorded class on `exports` under its name.
BindingResult<void> define_recorded_classes(napi_env env, napi_value exports);

}  // namespace vorn_ipc_node
