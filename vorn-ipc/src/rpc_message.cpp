#include "vorn_ipc/rpc_message.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "json_reader.hpp"
#include "vorn_ipc/io_error.hpp"

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#elif defined(__APPLE__)
#include <stdlib.h>
#else
#include <sys/random.h>
#endif

namespace vorn_ipc::rpc {
namespace {

using json::Error;
using json::Value;
using json::detail::Reader;

// Fills `buf` from the operating system's secure random source.
Result<void, Error> secure_random(std::uint8_t* buf, std::size_t len) {
#if defined(_WIN32)
  NTSTATUS status = BCryptGenRandom(nullptr, buf, static_cast<ULONG>(len), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status))
    return err(Error{"secure random source failed (status " + std::to_string(static_cast<long>(status)) + ")"});
#elif defined(__APPLE__)
  arc4random_buf(buf, len);
#else
  std::size_t filled = 0;
  while (filled < len) {
    ssize_t n = getrandom(buf + filled, len - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(Error{"secure random source failed: " + IoError::from_errno(errno).text()});
    }
    filled += static_cast<std::size_t>(n);
  }
#endif
  return {};
}

constexpr const char* FIELD_NAMES[] = {"id", "action", "type", "data"};
constexpr std::size_t DATA_FIELD = 3;

// Inside the message's own container.
constexpr int FIELD_DEPTH = 1;

Error not_a_string(const Reader& reader, std::size_t index, std::size_t value_pos) {
  return reader.error_at(std::string("invalid type for `") + FIELD_NAMES[index] + "`, expected a string", value_pos);
}

// The four fields as they are found, in declared order.
struct Fields {
  std::array<std::optional<Value>, 4> values;

  bool has(std::size_t index) const { return values[index].has_value(); }

  // Stores the value read for field `index`; the three texts must be
  // strings.
  Result<void, Error> read(Reader& reader, std::size_t index) {
    reader.peek_token();
    std::size_t value_pos = reader.pos();
    auto v = reader.read_value(FIELD_DEPTH);
    if (!v) return err(std::move(v).error());
    if (index != DATA_FIELD && !v.value().is_string()) return err(not_a_string(reader, index, value_pos));
    values[index] = std::move(v).value();
    return {};
  }

  RpcMessage take() {
    return RpcMessage{std::move(*values[0]).get<std::string>(), std::move(*values[1]).get<std::string>(),
                      std::move(*values[2]).get<std::string>(), std::move(*values[3])};
  }
};

// The text a received message is handed on as, in two parts around its
// data; only responses and requests are handed on. The strings were read
// from JSON, so they are valid UTF-8 and are written as the checked writer
// would write them.
bool handed_on(const std::string& type) { return type == "response" || type == "request"; }

void write_head(const std::string& id, const std::string& action, const std::string& type, std::string& out) {
  if (type == "response") {
    out += "{\"id\":";
    json::write_string(id, out);
    out += ",\"action\":";
    json::write_string(action, out);
    out += ",\"type\":\"response\",\"data\":";
  } else {
    out += "{\"action\":";
    json::write_string(action, out);
    out += ",\"data\":";
  }
}

void write_tail(const std::string& id, const std::string& type, std::string& out) {
  if (type == "response") {
    out += '}';
  } else {
    out += ",\"id\":";
    json::write_string(id, out);
    out += ",\"type\":\"request\"}";
  }
}

// The same fields with the data kept as the text that writing its value
// gives, made as it is read. When the three texts come first, as they do on
// the wire, the data is written straight into the text handed on.
struct TextFields {
  std::array<bool, 4> seen{};
  std::array<std::string, 3> texts;
  std::string data;
  bool data_in_text = false;  // `data` holds the head and the data

  bool has(std::size_t index) const { return seen[index]; }

  Result<void, Error> read(Reader& reader, std::size_t index) {
    const int c = reader.peek_token();
    std::size_t value_pos = reader.pos();
    if (index == DATA_FIELD) {
      if (seen[0] && seen[1] && seen[2] && handed_on(texts[2])) {
        write_head(texts[0], texts[1], texts[2], data);
        data_in_text = true;
      }
      auto r = json::detail::write_canonical(reader, FIELD_DEPTH, data);
      if (!r) return r;
    } else if (c == '"') {
      auto s = reader.read_string();
      if (!s) return err(std::move(s).error());
      texts[index] = std::move(s).value();
    } else {
      // Whatever stands there is read whole first: a failure inside it is
      // the one to report.
      auto v = reader.read_value(FIELD_DEPTH);
      if (!v) return err(std::move(v).error());
      return err(not_a_string(reader, index, value_pos));
    }
    seen[index] = true;
    return {};
  }
};

template <class Fields>
Result<Fields, Error> read_object_form(Reader& reader) {
  Fields fields;
  auto r = reader.read_members(0, [&](std::string_view key, std::size_t key_pos) -> Result<void, Error> {
    for (std::size_t i = 0; i < 4; ++i) {
      if (key != FIELD_NAMES[i]) continue;
      if (fields.has(i)) return err(reader.error_at(std::string("duplicate field `") + FIELD_NAMES[i] + "`", key_pos));
      return fields.read(reader, i);
    }
    // Unknown keys are skipped, but only once they have been read whole.
    auto skipped = reader.read_value(1);
    if (!skipped) return err(std::move(skipped).error());
    return {};
  });
  if (!r) return err(std::move(r).error());
  for (std::size_t i = 0; i < 4; ++i) {
    if (!fields.has(i))
      return err(reader.error_at(std::string("missing field `") + FIELD_NAMES[i] + "`", reader.pos() - 1));
  }
  return fields;
}

template <class Fields>
Result<Fields, Error> read_array_form(Reader& reader) {
  Fields fields;
  constexpr const char* LENGTH_ERROR = "invalid length, expected an array of four elements";
  auto r = reader.read_elements(0, [&](std::size_t index) -> Result<void, Error> {
    if (index >= 4) return err(reader.error_here(LENGTH_ERROR));
    return fields.read(reader, index);
  });
  if (!r) return err(std::move(r).error());
  if (!fields.has(DATA_FIELD)) return err(reader.error_at(LENGTH_ERROR, reader.pos() - 1));
  return fields;
}

// A body: an object or an array of the fields, and nothing after it.
template <class Fields>
Result<Fields, Error> read_message(std::string_view body) {
  Reader reader(body);
  int first = reader.peek_token();
  if (first == -1) return err(reader.error_here("EOF while parsing a value"));
  if (first != '{' && first != '[') return err(reader.error_here("invalid type, expected a message object or array"));
  auto fields = first == '{' ? read_object_form<Fields>(reader) : read_array_form<Fields>(reader);
  if (!fields) return fields;
  auto end = reader.finish();
  if (!end) return err(std::move(end).error());
  return fields;
}

}  // namespace

Result<std::string, Error> new_request_id() {
  // Fresh bytes of the system's source for every id: bytes drawn ahead and
  // kept in this process would be handed out again in a forked child.
  std::uint8_t bytes[16];
  auto r = secure_random(bytes, sizeof bytes);
  if (!r) return err(std::move(r).error());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += HEX[bytes[i] >> 4];
    id += HEX[bytes[i] & 0x0F];
  }
  return id;
}

Result<RpcMessage, Error> RpcMessage::new_request(std::string action, Value data) {
  auto id = new_request_id();
  if (!id) return err(std::move(id).error());
  return RpcMessage{std::move(id).value(), std::move(action), "request", std::move(data)};
}

Value RpcMessage::to_value() const {
  Value v = Value::object();
  v["id"] = id;
  v["action"] = action;
  v["type"] = type;
  v["data"] = data;
  return v;
}

namespace {
// Writes the message as one JSON object whose members come in `order`. The
// texts go through the checked writer so that invalid UTF-8 fails here as it
// would inside "data".
Result<void, Error> write_members(const RpcMessage& message, const std::array<std::string_view, 4>& order,
                                  std::string& out) {
  out += '{';
  bool first = true;
  for (std::string_view name : order) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
    auto r = name == "data"     ? json::dump_to(message.data, out)
             : name == "id"     ? json::dump_string_to(message.id, out)
             : name == "action" ? json::dump_string_to(message.action, out)
                                : json::dump_string_to(message.type, out);
    if (!r) return err(std::move(r).error());
  }
  out += '}';
  return {};
}

Result<std::string, Error> written(const RpcMessage& message, const std::array<std::string_view, 4>& order) {
  std::string out;
  out.reserve(256);
  auto r = write_members(message, order, out);
  if (!r) return err(std::move(r).error());
  return out;
}

constexpr std::array<std::string_view, 4> WIRE_ORDER = {"id", "action", "type", "data"};
}  // namespace

Result<std::string, Error> serialize_rpc_message(const RpcMessage& message) { return written(message, WIRE_ORDER); }

Result<void, Error> append_rpc_message(const RpcMessage& message, std::string& out) {
  return write_members(message, WIRE_ORDER, out);
}

Result<std::string, Error> rpc_request_event_text(const RpcMessage& message) {
  return written(message, {"action", "data", "id", "type"});
}

Result<RpcMessage, Error> parse_rpc_message(std::string_view body) {
  auto fields = read_message<Fields>(body);
  if (!fields) return err(std::move(fields).error());
  return fields.value().take();
}

Result<ReceivedMessage, Error> read_received_message(std::string_view body) {
  auto read = read_message<TextFields>(body);
  if (!read) return err(std::move(read).error());
  TextFields& fields = read.value();
  const std::string& id = fields.texts[0];
  const std::string& type = fields.texts[2];
  std::string text;
  if (fields.data_in_text) {
    text = std::move(fields.data);
  } else if (handed_on(type)) {
    text.reserve(fields.data.size() + id.size() + fields.texts[1].size() + 48);
    write_head(id, fields.texts[1], type, text);
    text += fields.data;
  }
  if (handed_on(type)) write_tail(id, type, text);
  return ReceivedMessage{std::move(fields.texts[0]), std::move(fields.texts[2]), std::move(text)};
}

Result<void, MessageTextError> append_rpc_message_text(std::string_view id, std::string_view action,
                                                       std::string_view type, std::string_view data, std::string& out) {
  const std::size_t start = out.size();
  out += "{\"id\":";
  auto fields = json::dump_string_to(id, out);
  out += ",\"action\":";
  if (fields) fields = json::dump_string_to(action, out);
  out += ",\"type\":";
  if (fields) fields = json::dump_string_to(type, out);
  out += ",\"data\":";
  // The data's failure comes first, as it would when its text is parsed
  // before the message is built.
  auto written = json::normalize_to(data, out);
  if (!written || !fields) {
    out.resize(start);
    if (!written) return err(MessageTextError{true, std::move(written).error()});
    return err(MessageTextError{false, std::move(fields).error()});
  }
  out += '}';
  return {};
}

}  // namespace vorn_ipc::rpc
