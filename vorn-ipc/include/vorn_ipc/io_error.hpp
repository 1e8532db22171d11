// A system I/O error as callers see it: the system's description, followed
// by " (os error N)" when the error carries an operating-system code.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace vorn_ipc {

struct IoError {
  std::string description;
  std::optional<int> os_code;

  static IoError from(const std::error_code& ec);
  static IoError from_errno(int code);
  static IoError other(std::string description) { return {std::move(description), std::nullopt}; }
  std::string text() const;
};

}  // namespace vorn_ipc
