// tallyglass's value conversion, compiled into its fuzz target.
//
// clang 14 over libstdc++ fails to compile the conversion when the first
// thing that instantiates std::pair<PreferenceValue, PreferenceValue> is a
// loop over a dictionary (the pair's traits ask for the value's default
// constructor, which needs the pair complete). g++ has no such trouble, so
// the product builds as it is; here a copy of a value comes first.
#include "preference_value.hpp"

namespace {
[[maybe_unused]] tallyglass::PreferenceValue copy_of(const tallyglass::PreferenceValue& value) { return value; }
}  // namespace

#include "json_safe.cpp"
