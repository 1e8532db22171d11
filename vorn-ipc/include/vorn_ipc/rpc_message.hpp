// One message on the connection, in both directions, and its JSON form.
#pragma once

#include <string>
#include <vector>

#include "vorn_ipc/json.hpp"
#include "vorn_ipc/result.hpp"

namespace vorn_ipc::rpc {

struct RpcMessage {
  std::string id;
  std::string action;
  std::string type;  // "request" or "response"
  json::Value data;

  // A request with a fresh version-4 UUID from the system's secure random
  // source; fails only when that source fails.
  static Result<RpcMessage, json::Error> new_request(std::string action, json::Value data);

  // The message as a dynamic JSON object (keys in byte order), as the
  // "rpc-request" event carries it.
  json::Value to_value() const;

  bool operator==(const RpcMessage&) const = default;
};

// A new random (version 4) UUID in its canonical lowercase text form.
Result<std::string, json::Error> new_request_id();

// Compact JSON with the fields in the order "id", "action", "type", "data".
Result<std::string, json::Error> serialize_rpc_message(const RpcMessage& message);
// The same text, appended to `out`.
Result<void, json::Error> append_rpc_message(const RpcMessage& message, std::string& out);
// The payload of "rpc-request" for `message`: the text that writing
// to_value() would give, written straight from the message without copying
// its data.
Result<std::string, json::Error> rpc_request_event_text(const RpcMessage& message);

// Reads a frame body: an object with the four keys in any order (unknown
// keys skipped, a known key twice fails) or an array of exactly four.
Result<RpcMessage, json::Error> parse_rpc_message(std::string_view body);

}  // namespace vorn_ipc::rpc
