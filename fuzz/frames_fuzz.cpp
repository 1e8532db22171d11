// The listener's reading of the server's byte stream: length bytes, the size
// limit, the message reader and what is done with each message type, through
// the functions the listener itself calls (frame_body_length,
// read_received_message), against the message's value (parse_rpc_message,
// serialize_rpc_message, rpc_request_event_text).
//
// The input is the stream itself. Its first byte picks a form: most inputs
// are read as they stand; the "large" form announces a length around the
// 1 MiB limit for a body made of the rest of the input, so the boundary is
// reached without megabyte inputs; and now and then the body is built whole,
// near 1 MiB, and read as the listener reads it.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "vorn_ipc/json.hpp"
#include "vorn_ipc/rpc.hpp"
#include "vorn_ipc/rpc_message.hpp"

using namespace vorn_ipc;

namespace {

std::array<unsigned char, 4> header_of(std::uint32_t length) {
  return {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
}

// The "rpc-request" payload as the listener emits it, checked against what
// it must be: an object with exactly "action", "data", "id", "type" in that
// order, carrying the message's own values, written compactly. nlohmann's
// ordered object keeps the order the text has.
void check_request_event(const rpc::RpcMessage& message) {
  auto event = rpc::rpc_request_event_text(message);
  check(bool(event), "a request that was read has no event text");
  auto read = nlohmann::ordered_json::parse(*event, nullptr, false);
  check(!read.is_discarded() && read.is_object(), "a request event is not a JSON object");
  std::string keys;
  for (const auto& [key, value] : read.items()) keys += key + ",";
  check(keys == "action,data,id,type,", "a request event's keys are not action, data, id, type in order");
  check(read["id"] == message.id && read["action"] == message.action && read["type"] == message.type,
        "a request event carries other texts than the request");
  auto data = json::parse(read["data"].dump());
  check(data && *data == message.data, "a request event carries other data than the request");
  // The same text as the generic writer gives for the message's value.
  auto generic = json::dump(message.to_value());
  check(generic && *generic == *event, "a request event differs from the message's value written");
  auto reread = json::parse(*event);
  check(reread && *reread == message.to_value(), "a request event reads back different");
}

// The listener's one-pass reading: the same failure as the value's reader,
// or the texts that the value gives.
void check_received(std::string_view body, const Result<rpc::RpcMessage, json::Error>& message) {
  auto received = rpc::read_received_message(body);
  check(bool(received) == bool(message), "the listener's reading and the message reader disagree");
  if (!message) {
    check(received.error().message == message.error().message, "the listener's reading fails otherwise");
    return;
  }
  const rpc::RpcMessage& m = message.value();
  check(received->id == m.id && received->type == m.type, "the listener reads another id or type");
  std::string text;
  if (m.type == "response") text = *rpc::serialize_rpc_message(m);
  if (m.type == "request") text = *rpc::rpc_request_event_text(m);
  check(received->text == text, "the listener hands on another text than the message's");
}

// What the listener does with one body: false when the listener would end.
bool take_body(std::string_view body) {
  auto message = rpc::parse_rpc_message(body);
  check_received(body, message);
  if (!message) return false;

  // What is read is written back and reads back equal.
  auto text = rpc::serialize_rpc_message(*message);
  check(bool(text), "a message that was read cannot be written");
  auto again = rpc::parse_rpc_message(*text);
  check(again && *again == *message, "a written message reads back different");
  auto length = rpc::frame_body_length(header_of(static_cast<std::uint32_t>(text->size())));
  check(length.has_value() == (text->size() <= rpc::MAX_FRAME_LEN), "the size limit disagrees with itself");
  if (length) check(*length == text->size(), "a header does not carry its length");

  if (message->type == "request") check_request_event(*message);
  return true;
}

// Frames one after the other until the stream ends or the listener would.
void read_stream(std::string_view stream) {
  while (stream.size() >= 4) {
    std::array<unsigned char, 4> header{};
    std::memcpy(header.data(), stream.data(), 4);
    stream.remove_prefix(4);
    auto length = rpc::frame_body_length(header);
    if (!length) return;
    if (stream.size() < *length) return;  // the stream ended inside the body
    if (!take_body(stream.substr(0, *length))) return;
    stream.remove_prefix(*length);
  }
}

// A whole body of exactly `length` bytes: the input's text after leading
// whitespace, or a request whose "data" string fills it.
std::string real_large_body(std::uint32_t length, bool as_string, std::string_view rest) {
  if (!as_string) {
    std::string body(length > rest.size() ? length - rest.size() : 0, ' ');
    body.append(rest.substr(0, length - body.size()));
    return body;
  }
  const std::string head = R"({"id":"large","action":"fill","type":"request","data":")";
  const std::string tail = "\"}";
  std::string body = head;
  std::size_t fill = length - head.size() - tail.size();
  for (std::size_t i = 0; i < fill; ++i) {
    char c = rest.empty() ? 'x' : rest[i % rest.size()];
    body += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
                ? 'x'
                : c;
  }
  return body + tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t form = input.ConsumeIntegral<std::uint8_t>();
  if (form < 0xF0) {
    auto rest = input.ConsumeRemainingBytesAsString();
    read_stream(rest);
    return 0;
  }
  // The large forms: lengths from MAX_FRAME_LEN - 2 to MAX_FRAME_LEN + 2.
  const std::uint32_t length = rpc::MAX_FRAME_LEN - 2 + input.ConsumeIntegralInRange<std::uint32_t>(0, 4);
  const bool as_string = input.ConsumeBool();
  auto rest = input.ConsumeRemainingBytesAsString();
  auto announced = rpc::frame_body_length(header_of(length));
  check(announced.has_value() == (length <= rpc::MAX_FRAME_LEN), "the size limit is not where it belongs");
  if (!announced) return 0;
  // A real body costs a thousand small inputs, and an input that takes the
  // path would soon fill the corpus: the path is taken for every 4096th large
  // input of the run, the first included, so that a finding replays from its
  // input alone.
  static unsigned large_inputs = 0;
  if (large_inputs++ % 4096 == 0) {
    // A real body of the announced length, framed, through the stream reader.
    std::string stream(reinterpret_cast<const char*>(header_of(length).data()), 4);
    stream += real_large_body(length, as_string, rest);
    check(stream.size() == 4 + std::size_t{length}, "a large body of the wrong size");
    read_stream(stream);
    if (as_string) check(bool(rpc::parse_rpc_message(std::string_view(stream).substr(4))), "a large request fails");
    return 0;
  }
  // The body reads the same with or without the leading whitespace that
  // fills it to its length (the JSON reader skips it, and its own target
  // covers that), so the whitespace is not read a megabyte at a time.
  take_body(rest);
  return 0;
}
