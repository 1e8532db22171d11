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

// A frame body read once into what the listener hands on, without building
// its data: the message's id and type, and `text`: for a "response", what
// serialize_rpc_message writes of the message; for a "request", what
// rpc_request_event_text writes; for any other type, nothing.
struct ReceivedMessage {
  std::string id;
  std::string type;
  std::string text;
};
// Fails exactly where parse_rpc_message fails, with the same failure.
Result<ReceivedMessage, json::Error> read_received_message(std::string_view body);

// Appends what append_rpc_message writes for {id, action, type, data} with
// json::parse(data) as the data, without building that value. A data text
// that does not parse fails with parse's failure (`in_data`), ahead of a
// field that cannot be written; on failure `out` is left as it was.
struct MessageTextError {
  bool in_data;
  json::Error error;
};
Result<void, MessageTextError> append_rpc_message_text(std::string_view id, std::string_view action,
                                                       std::string_view type, std::string_view data, std::string& out);

}  // namespace vorn_ipc::rpc
