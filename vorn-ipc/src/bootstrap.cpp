#include "vorn_ipc/bootstrap.hpp"

namespace vorn_ipc::bootstrap {

std::string_view BootstrapError::label() const {
  switch (kind_) {
    case Kind::CertGeneration:
      return "cert_generation";
    case Kind::CodeSigning:
      return "code_signing";
    case Kind::Connection:
      return "connection";
    case Kind::Io:
      return "io";
    case Kind::Protocol:
      return "protocol";
    case Kind::TaskPanic:
      return "task_panic";
    case Kind::Timeout:
      return "timeout";
    case Kind::TransportNotFound:
      return "transport_not_found";
  }
  return {};
}

bool BootstrapError::is_retryable() const {
  return kind_ == Kind::Connection || kind_ == Kind::Io || kind_ == Kind::Timeout;
}

}  // namespace vorn_ipc::bootstrap
