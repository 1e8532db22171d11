// The listener's reading of the server's byte stream: length bytes, the size
// limit, the message reader and what is done with each message type.
//
// The input is the stream itself. Its first byte picks a form: most inputs
// are read as they stand; the "large" form announces a length around the
// 1 MiB limit for a body made of the rest of the input, so the boundary is
// reached without megabyte inputs.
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

// What the listener does with one body: false when the listener would end.
bool take_body(std::string_view body) {
  auto message = rpc::parse_rpc_message(body);
  if (!message) return false;

  // What is read is written back and reads back equal.
  auto text = rpc::serialize_rpc_message(*message);
  check(bool(text), "a message that was read cannot be written");
  auto again = rpc::parse_rpc_message(*text);
  check(again && *again == *message, "a written message reads back different");
  auto length = rpc::frame_body_length(header_of(static_cast<std::uint32_t>(text->size())));
  check(length.has_value() == (text->size() <= rpc::MAX_FRAME_LEN), "the size limit disagrees with itself");
  if (length) check(*length == text->size(), "a header does not carry its length");

  if (message->type == "request") {
    // The "rpc-request" event: the host receives its payload as JSON text.
    auto payload = message->to_value();
    check(payload.is_object() && payload.size() == 4, "a request event without its four keys");
    auto event = json::dump(payload);
    check(bool(event), "a request event cannot be written");
    auto read = json::parse(*event);
    check(read && *read == payload, "a request event reads back different");
  }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t form = input.ConsumeIntegral<std::uint8_t>();
  if (form < 0xF0) {
    auto rest = input.ConsumeRemainingBytesAsString();
    read_stream(rest);
    return 0;
  }
  // The large form: lengths from MAX_FRAME_LEN - 2 to MAX_FRAME_LEN + 2.
  // The body reads the same with or without the leading whitespace that
  // fills it to its length (the JSON reader skips it, and its own target
  // covers that), so the whitespace is not read a megabyte at a time.
  const std::uint32_t length = rpc::MAX_FRAME_LEN - 2 + input.ConsumeIntegralInRange<std::uint32_t>(0, 4);
  auto body = input.ConsumeRemainingBytesAsString();
  auto announced = rpc::frame_body_length(header_of(length));
  check(announced.has_value() == (length <= rpc::MAX_FRAME_LEN), "the size limit is not where it belongs");
  if (announced) take_body(body);
  return 0;
}
