#include "vorn_ipc/io_error.hpp"

#include <asio/error.hpp>

namespace vorn_ipc {

IoError IoError::from(const std::error_code& ec) {
  // Asio reports operating-system errors in a category of its own.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::system_category())
    return from_errno(ec.value());
  return {ec.message(), std::nullopt};
}

IoError IoError::from_errno(int code) {
  return {std::system_category().message(code), code};
}

std::string IoError::text() const {
  if (!os_code) return description;
  return description + " (os error " + std::to_string(*os_code) + ")";
}

}  // namespace vorn_ipc
