/*
 * Tests the RPC message layer: random request ids, writing messages as JSON text, reading received
 * bodies, and the listener's one-pass reader. The main writer puts fields in the fixed order id,
 * action, type, data and sorts the keys of data objects by byte, while to_value and the
 * "rpc-request" event text sort the top-level keys as well. Reading accepts an object with its
 * keys in any order or a four-element array. Every body given to parse_rpc_message is also given
 * to read_received_message, and the two must agree on success, on the error message and on the
 * text handed on. The nesting tests show the depth limit applies to data, to skipped keys and to
 * the array form.
 */
#include "vorn_ipc/rpc_message.hpp"

#include <gtest/gtest.h>

#include "support/case_names.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>

namespace vorn_ipc::rpc {
namespace {

using json::Value;

// Two hundred ids are enough to check uniqueness and the spread of the variant digit: only the top
// two bits are fixed, so each of the four digits has a one-in-four chance per id, and missing one
// over 200 tries is vanishingly unlikely.
TEST(RequestId, IsARandomVersion4Uuid) {
  // The id is 8-4-4-4-12 lowercase hex digits, 36 characters with the hyphens. The third group
  // must start with 4 and the fourth with 8, 9, a or b.
  const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 200; ++i) {
    auto id = new_request_id();
    ASSERT_TRUE(id.ok()) << id.error().message;
    const std::string& text = id.value();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_TRUE(std::regex_match(text, pattern)) << text;
    // Index 14 is the first digit of the third group (8 digits, a hyphen, 4 digits, a hyphen), and
    // index 19 is likewise the first digit of the fourth group.
    EXPECT_EQ(text[14], '4');
    variants.insert(text[19]);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
  // All four variant digits turn up: only the top two bits are fixed.
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

// Nothing of the random source is kept for later ids: a forked child, which
// inherits every byte its parent holds, must not repeat the parent's ids.
TEST(RequestId, AForkedChildMakesIdsOfItsOwn) {
  // The parent makes an id before forking, so any state the generator sets up on first use already
  // exists when the child copies the parent's memory.
  ASSERT_TRUE(new_request_id().ok());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close(fds[0]);
    std::string out;
    for (int i = 0; i < 2; ++i) {
      auto id = new_request_id();
      if (!id.ok()) _exit(1);
      out += id.value();
    }
    // The child reports only through the pipe and its exit status, because assertions in a forked
    // child would not reach the parent's results. _exit also skips the exit handlers and buffers
    // inherited from the parent.
    const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::set<std::string> parent;
  for (int i = 0; i < 2; ++i) {
    auto id = new_request_id();
    ASSERT_TRUE(id.ok());
    parent.insert(id.value());
  }
  std::string got;
  char buf[128];
  // Reads until end of file, which comes once the child's write end closes. This only happens
  // because the parent closed its own copy first. A read interrupted by a signal is retried.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child writes its two 36-character ids back to back with no separator, so the 72 bytes are
  // split every 36.
  ASSERT_EQ(got.size(), 72u);
  for (std::size_t at = 0; at < got.size(); at += 36) {
    const std::string id = got.substr(at, 36);
    EXPECT_FALSE(parent.count(id)) << "the child repeated the parent's id " << id;
  }
}

TEST(RpcMessageWrite, RequestsHaveFreshIdsAndFixedFieldOrder) {
  auto first = RpcMessage::new_request("echo", "echo");
  auto second = RpcMessage::new_request("echo", "echo");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value().id, second.value().id);
  EXPECT_EQ(first.value().type, "request");
  // The top-level fields are not sorted here: they stay in the order id, action, type, data, and
  // string data is written as a JSON string.
  EXPECT_EQ(serialize_rpc_message(first.value()).value(),
            R"({"id":")" + first.value().id + R"(","action":"echo","type":"request","data":"echo"})");
}

TEST(RpcMessageWrite, DataObjectsComeOutInByteOrder) {
  // The repeated "a" keeps its last value "x", and keys are sorted both in data and in the nested
  // object. 1e2 is written as 100.0, 2.0 keeps its decimal point, and the quote in the id is
  // escaped.
  RpcMessage m{"i\"d", "a/b", "response", json::parse(R"({"b":{"z":1,"y":[2.0,1e2]},"a":null,"a":"x"})").value()};
  EXPECT_EQ(serialize_rpc_message(m).value(),
            R"({"id":"i\"d","action":"a/b","type":"response","data":{"a":"x","b":{"y":[2.0,100.0],"z":1}}})");
  // The "rpc-request" payload, written straight from the message, is the
  // text of the message as a value.
  const std::string as_value =
      R"({"action":"a/b","data":{"a":"x","b":{"y":[2.0,100.0],"z":1}},"id":"i\"d","type":"response"})";
  // Unlike serialize_rpc_message, the value form also sorts the top-level keys, giving action,
  // data, id, type.
  EXPECT_EQ(json::dump(m.to_value()).value(), as_value);
  EXPECT_EQ(rpc_request_event_text(m).value(), as_value);
}

TEST(RpcMessageWrite, InvalidTextFails) {
  // Each message has one bad string, in the id, in the action or inside data. Both writers must
  // refuse it with the same message.
  const RpcMessage bad_messages[] = {
      {"\xFF", "a", "request", nullptr},
      {"i", "a\xC3", "request", nullptr},
      {"i", "a", "request", Value::array({"\xC0\xAF"})},
  };
  for (const auto& m : bad_messages) {
    for (const auto& out : {serialize_rpc_message(m), rpc_request_event_text(m)}) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message, "invalid UTF-8 in string");
    }
  }
}

TEST(RpcMessageWrite, DataTextIsWrittenAsItsValueWouldBe) {
  struct Case {
    const char* name;
    std::string id, action, data;
    std::string failure;  // empty: written
    bool in_data = false;
  };
  // append_rpc_message_text takes data as text and must produce the bytes that parsing and
  // serializing it would. in_data tells whether a failure came from the data text or from the
  // other fields. In the last case both are bad, and the data's parse error is reported.
  const Case cases[] = {
      {"ordered", "1", "act", R"({"a":1,"b":[true,null]})", ""},
      {"reordered and repeated", "i\"d", "a/b", R"( {"b":{"z":1,"y":[2.0,1e2]},"a":null,"a":"x"} )", ""},
      {"escapes", "\u00e9", "a", R"("\u00e9\/\u001f\ud83d\ude00")", ""},
      {"not JSON", "1", "a", R"({"a":1,})", "trailing comma at line 1 column 8", true},
      {"field not UTF-8", "1", "a\xC3", "1", "invalid UTF-8 in string", false},
      {"both: the data's failure first", "\xFF", "a", "[", "EOF while parsing a list at line 1 column 1", true},
  };
  for (const auto& c : cases) {
    // Starting with "head" checks that the call appends rather than replaces, and that a failure
    // leaves what was already there unchanged.
    std::string out = "head";
    auto written = append_rpc_message_text(c.id, c.action, "response", c.data, out);
    if (!c.failure.empty()) {
      ASSERT_FALSE(written.ok()) << c.name;
      EXPECT_EQ(written.error().error.message, c.failure) << c.name;
      EXPECT_EQ(written.error().in_data, c.in_data) << c.name;
      EXPECT_EQ(out, "head") << c.name;
      continue;
    }
    ASSERT_TRUE(written.ok()) << c.name << ": " << written.error().error.message;
    RpcMessage m{c.id, c.action, "response", json::parse(c.data).value()};
    EXPECT_EQ(out, "head" + serialize_rpc_message(m).value()) << c.name;
  }
}

struct Good {
  std::string body;
  RpcMessage expected;
};

class ReadsMessage : public ::testing::TestWithParam<Good> {};

// The listener's one-pass reading hands on the texts that the message's
// value would give.
void expect_received_as_parsed(std::string_view body) {
  // On failure both readers must give the same message. On success they must give the same id and
  // type, and the text must be the serialized message for "response", the event text for
  // "request", and empty for any other type.
  auto parsed = parse_rpc_message(body);
  auto received = read_received_message(body);
  ASSERT_EQ(received.ok(), parsed.ok()) << body;
  if (!parsed) {
    EXPECT_EQ(received.error().message, parsed.error().message);
    return;
  }
  const RpcMessage& m = parsed.value();
  EXPECT_EQ(received.value().id, m.id);
  EXPECT_EQ(received.value().type, m.type);
  const std::string text = m.type == "response"  ? serialize_rpc_message(m).value()
                           : m.type == "request" ? rpc_request_event_text(m).value()
                                                 : "";
  EXPECT_EQ(received.value().text, text);
}

TEST_P(ReadsMessage, AsExpected) {
  auto m = parse_rpc_message(GetParam().body);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m.value(), GetParam().expected);
  expect_received_as_parsed(GetParam().body);
}

// Key order, whitespace, unknown keys, escaped keys and the array form all yield the same fields.
// Data is held as a parsed value, so its object keys come out sorted and -0 stays a double.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ReadsMessage,
    ::testing::Values(
        Good{R"({"id":"1","action":"echo","type":"request","data":"echo"})", {"1", "echo", "request", "echo"}},
        Good{R"({"data":{"k":[1]},"type":"response","action":"a","id":"x"})", {"x", "a", "response", {{"k", {1}}}}},
        Good{" \r\n\t{ \"id\" : \"\" , \"action\":\"\",\"type\":\"\",\"data\":null } \n", {"", "", "", nullptr}},
        // An unknown key is skipped; a fifth key holding an array goes.
        Good{R"({"id":"1","extra":[1,{"id":"nested"}],"action":"a","type":"request","data":0})",
             {"1", "a", "request", 0}},
        // Keys are compared after unescaping.
        Good{R"({"\u0069d":"1","action":"a","typ\u0065":"response","data":true})", {"1", "a", "response", true}},
        // Differently cased keys are unknown keys, not duplicates.
        Good{R"({"ID":5,"id":"1","action":"a","type":"request","data":1})", {"1", "a", "request", 1}},
        // The listener decides what a type means; reading accepts any text.
        Good{R"({"id":"1","action":"a","type":"Request","data":1})", {"1", "a", "Request", 1}},
        // A repeated key inside data keeps its last value.
        Good{R"({"id":"1","action":"a","type":"request","data":{"b":1,"a":2,"a":3}})",
             {"1", "a", "request", {{"a", 3}, {"b", 1}}}},
        Good{R"(["1","act","request",{"x":1}])", {"1", "act", "request", {{"x", 1}}}},
        Good{R"(["1","act","response",null])", {"1", "act", "response", nullptr}},
        Good{R"({"type":"response","data":{"b":[{"d":1,"c":2}],"a":-0},"id":"\u00e9\n","action":"\/"})",
             {"\xC3\xA9\n", "/", "response", {{"a", -0.0}, {"b", {{{"c", 2}, {"d", 1}}}}}}}),
    vorn_ipc::testing::NameFromInput<&Good::body>());

struct Bad {
  std::string body;
  std::string message;
};

class RejectsMessage : public ::testing::TestWithParam<Bad> {};

TEST_P(RejectsMessage, WithMessage) {
  auto m = parse_rpc_message(GetParam().body);
  ASSERT_FALSE(m.ok()) << GetParam().body;
  EXPECT_EQ(m.error().message, GetParam().message);
  expect_received_as_parsed(GetParam().body);
}

// Error columns are one-based positions of the offending character. A duplicate `id` points at
// column 11, the opening quote of the second key. A missing `data` points at column 40, the
// closing brace. An empty body reports column 0.
INSTANTIATE_TEST_SUITE_P(
    Bodies, RejectsMessage,
    ::testing::Values(
        Bad{"", "EOF while parsing a value at line 1 column 0"},
        Bad{" \n ", "EOF while parsing a value at line 2 column 1"},
        Bad{R"({"id":"1","action":"a","type":"request"})", "missing field `data` at line 1 column 40"},
        Bad{R"({})", "missing field `id` at line 1 column 2"},
        Bad{R"({"id":"1","id":"2","action":"a","type":"request","data":1})", "duplicate field `id` at line 1 column 11"},
        Bad{R"({"id":"1","action":"a","type":"request","data":1,"data":2})",
            "duplicate field `data` at line 1 column 50"},
        Bad{R"({"id":1,"action":"a","type":"request","data":1})",
            "invalid type for `id`, expected a string at line 1 column 7"},
        Bad{R"({"id":"1","action":null,"type":"request","data":1})",
            "invalid type for `action`, expected a string at line 1 column 20"},
        Bad{R"({"id":"1","action":"a","type":["request"],"data":1})",
            "invalid type for `type`, expected a string at line 1 column 31"},
        Bad{R"({"id":"1","extra":[1,],"action":"a","type":"request","data":1})", "trailing comma at line 1 column 22"},
        Bad{R"({"id":"1","action":"a","type":"request","data":1} x)", "trailing characters at line 1 column 51"},
        Bad{R"({"id":"1","action":"a","type":"request","data":1)", "EOF while parsing an object at line 1 column 48"},
        Bad{R"(["1","a","request"])", "invalid length, expected an array of four elements at line 1 column 19"},
        Bad{R"(["1","a","request",1,2])", "invalid length, expected an array of four elements at line 1 column 22"},
        Bad{R"([])", "invalid length, expected an array of four elements at line 1 column 2"},
        Bad{R"([1,"a","request",null])", "invalid type for `id`, expected a string at line 1 column 2"},
        Bad{R"("message")", "invalid type, expected a message object or array at line 1 column 1"},
        Bad{R"(null)", "invalid type, expected a message object or array at line 1 column 1"},
        Bad{"\xEF\xBB\xBF{\"id\":\"1\",\"action\":\"a\",\"type\":\"request\",\"data\":1}",
            "invalid type, expected a message object or array at line 1 column 1"},
        Bad{"{\"id\":\"\xC3\",\"action\":\"a\",\"type\":\"request\",\"data\":1}",
            "invalid UTF-8 in string at line 1 column 8"}),
    vorn_ipc::testing::NameFromInput<&Bad::body>());

// Builds a request whose data is `depth` empty arrays nested inside one another, so the total
// nesting is depth plus one for the message object.
std::string nested_data(int depth) {
  return R"({"id":"1","action":"a","type":"request","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(RpcMessageRead, DataNestsUpToTheLimitInsideTheMessage) {
  // MAX_DEPTH - 1 arrays plus the message object is accepted and written back unchanged; one more
  // level fails. Column 174 is 127 characters past the 47-character prefix that comes before data.
  auto deepest = parse_rpc_message(nested_data(json::MAX_DEPTH - 1));
  ASSERT_TRUE(deepest.ok()) << deepest.error().message;
  EXPECT_EQ(serialize_rpc_message(deepest.value()).value(), nested_data(json::MAX_DEPTH - 1));
  auto too_deep = parse_rpc_message(nested_data(json::MAX_DEPTH));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded at line 1 column 174");
  // Both the accepted depth and the rejected depth also go through the one-pass reader, which must
  // draw the same line.
  expect_received_as_parsed(nested_data(json::MAX_DEPTH - 1));
  expect_received_as_parsed(nested_data(json::MAX_DEPTH));
  // Skipped keys and the array form obey the same limit.
  std::string skipped = R"({"x":)" + std::string(126, '[') + std::string(126, ']') +
                        R"(,"id":"1","action":"a","type":"request","data":1})";
  // 126 arrays under an unknown key, inside the message object, still parse.
  EXPECT_TRUE(parse_rpc_message(skipped).ok());
  // The "[" goes in at index 5, just after {"x":, and the "]" at 5 + 127, just past the 127
  // opening brackets there now. This keeps the text balanced while adding exactly one level, which
  // must be refused.
  skipped.insert(5, "[");
  skipped.insert(5 + 127, "]");
  EXPECT_FALSE(parse_rpc_message(skipped).ok());
  // In the array form, the fourth element holds 127 nested arrays inside the outer array and must
  // be refused as well.
  EXPECT_FALSE(parse_rpc_message(R"(["1","a","r",)" + std::string(127, '[') + std::string(127, ']') + "]").ok());
}

}  // namespace
}  // namespace vorn_ipc::rpc
