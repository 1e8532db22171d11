// Names for the cases of a parameterised test made from the text each case
// feeds in, so that a case reads as what it tries ("id_1_action_echo_3")
// instead of as a dump of its bytes.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace vorn_ipc::testing {

// `Field` points at the case's input text. Letters and digits stay, every
// run of other bytes becomes one '_'; the case's index keeps names unique.
template <auto Field>
struct NameFromInput {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    constexpr std::size_t MAX_LEN = 40;
    std::string name;
    for (unsigned char c : info.param.*Field) {
      if (name.size() >= MAX_LEN) break;
      if (std::isalnum(c)) name += static_cast<char>(c);
      else if (!name.empty() && name.back() != '_') name += '_';
    }
    if (!name.empty() && name.back() != '_') name += '_';
    return name + std::to_string(info.index);
  }
};

}  // namespace vorn_ipc::testing
