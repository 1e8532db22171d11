// The two reads the program makes of the preference system.
#pragma once

#include <memory>
#include <string>

#include "preference_value.hpp"

namespace tallyglass {

class PreferenceSource {
 public:
  virtual ~PreferenceSource() = default;
  // Whether an administrator forces the key in the application's domain.
  virtual bool app_value_is_forced(const std::string& key, const std::string& application_id) = 0;
  // The key's value as the application would see it, if it has one.
  virtual AppValue copy_app_value(const std::string& key, const std::string& application_id) = 0;
};

// The current user's preferences on this platform.
std::unique_ptr<PreferenceSource> make_preference_source();

}  // namespace tallyglass
