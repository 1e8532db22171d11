#include "vorn_ipc/json.hpp"

#include <gtest/gtest.h>

#include "support/case_names.hpp"

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

namespace vorn_ipc::json {
namespace {

// Builds depth opening brackets followed by as many closing ones, e.g. 3 gives [[[]]], so the text
// nests exactly depth arrays.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Turns either failure into a string, so that one EXPECT_EQ compares success output and error text
// alike.
std::string round_trip(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse failed: " + v.error().message;
  auto out = dump(v.value());
  if (!out) return "dump failed: " + out.error().message;
  return out.value();
}

// The same outcome from the one-pass writer, in round_trip's form.
std::string normalized(std::string_view text) {
  // The prefix checks that normalize_to appends to out and, on failure, leaves it as it found it.
  // Failure with the prefix intact becomes the same "parse failed:" text round_trip gives. Failure
  // with anything appended is reported as leftover output.
  std::string out = "kept:";
  auto r = normalize_to(text, out);
  if (!r) return out == "kept:" ? "parse failed: " + r.error().message : "output not restored: " + out;
  // Drops the five-character prefix, leaving only what normalize_to wrote.
  return out.substr(5);
}

struct RoundTrip {
  std::string in;
  std::string out;
};

class JsonRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Both paths must give the same canonical text for every row.
TEST_P(JsonRoundTrip, WritesTheCanonicalForm) {
  EXPECT_EQ(round_trip(GetParam().in), GetParam().out);
  EXPECT_EQ(normalized(GetParam().in), GetParam().out);
}

// Keys come out in byte order, and a repeated key holds its last value in its sorted place, e.g.
// {"a":1,"b":0,"a":2} gives {"a":2,"b":0}. A key sorts before any longer key it prefixes. Objects
// nested inside arrays are sorted while array order is kept, and whitespace, CR and tab included,
// is dropped.
INSTANTIATE_TEST_SUITE_P(
    Objects, JsonRoundTrip,
    ::testing::Values(RoundTrip{R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
                      RoundTrip{R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
                      RoundTrip{R"({"b":1,"ab":2,"a":3})", R"({"a":3,"ab":2,"b":1})"},
                      // Byte order: the UTF-8 lead byte of "é" sorts after every ASCII key.
                      RoundTrip{"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
                      RoundTrip{R"({"o":{"y":[{"d":1,"c":2}],"x":null}})", R"({"o":{"x":null,"y":[{"c":2,"d":1}]}})"},
                      RoundTrip{" \t\r\n[ 1 , \"x\" , { } , [ ] , true , false , null ] \n\r\t",
                                R"([1,"x",{},[],true,false,null])"}),
    vorn_ipc::testing::NameFromInput<&RoundTrip::in>());

// Anything with a fraction or exponent becomes a double and is written with a decimal point or
// exponent: 1e2 gives 100.0 while 100 stays an integer. -0 parses as a double, so its sign
// survives as -0.0. The unsigned 64-bit maximum and the signed minimum stay integers; one step
// past either becomes a double. The pairs 1e-5/1e-6 and 1e15/1e16 mark where writing switches from
// positional to exponent form. Underflow gives zero, while overflow is an error.
INSTANTIATE_TEST_SUITE_P(Numbers, JsonRoundTrip,
                         ::testing::Values(RoundTrip{"1e2", "100.0"}, RoundTrip{"1E+2", "100.0"},
                                           RoundTrip{"100", "100"}, RoundTrip{"0", "0"}, RoundTrip{"-0", "-0.0"},
                                           RoundTrip{"0.0", "0.0"}, RoundTrip{"-0.0", "-0.0"},
                                           RoundTrip{"18446744073709551615", "18446744073709551615"},
                                           RoundTrip{"18446744073709551616", "1.8446744073709552e19"},
                                           RoundTrip{"-9223372036854775808", "-9223372036854775808"},
                                           RoundTrip{"-9223372036854775809", "-9.223372036854776e18"},
                                           RoundTrip{"1.5e-7", "1.5e-7"}, RoundTrip{"0.00000015", "1.5e-7"},
                                           RoundTrip{"1e16", "1e16"}, RoundTrip{"1e15", "1000000000000000.0"},
                                           RoundTrip{"9999999999999998.0", "9999999999999998.0"},
                                           RoundTrip{"12345678901234567890123", "1.2345678901234568e22"},
                                           RoundTrip{"-2.5e300", "-2.5e300"}, RoundTrip{"0.1", "0.1"},
                                           RoundTrip{"123.456", "123.456"}, RoundTrip{"1e-5", "0.00001"},
                                           RoundTrip{"1e-6", "1e-6"}, RoundTrip{"1e-400", "0.0"},
                                           RoundTrip{"-1e-400", "-0.0"}, RoundTrip{"5e-324", "5e-324"},
                                           RoundTrip{"1.7976931348623157e308", "1.7976931348623157e308"}),
    vorn_ipc::testing::NameFromInput<&RoundTrip::in>());

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonRoundTrip,
    ::testing::Values(RoundTrip{R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
                      RoundTrip{R"("\u0000\u0001\u000B\u001F\u0020\u007f")", "\"\\u0000\\u0001\\u000b\\u001f \x7f\""},
                      RoundTrip{R"("\u00e9\u20AC\ud83d\ude00")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
                      RoundTrip{"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/\""},
                      RoundTrip{R"({"\u0061":1,"a\n":2})", R"({"a":1,"a\n":2})"}),
    vorn_ipc::testing::NameFromInput<&RoundTrip::in>());

// Texts where the one-pass writer takes a path of its own (an object put in
// order after the fact, a string decoded and written again), against what
// parse and dump make of them.
INSTANTIATE_TEST_SUITE_P(
    Normalizing, JsonRoundTrip,
    ::testing::Values(
        RoundTrip{R"({"a":{"d":[{"z":1,"y":{"q":1,"p":2,"q":3}}],"c":2},"b":{"a":{"x":1}}})",
                  R"({"a":{"c":2,"d":[{"y":{"p":2,"q":3},"z":1}]},"b":{"a":{"x":1}}})"},
        RoundTrip{R"({"b":{"a":1,"b":{"c":1,"d":2}},"a":[{"b":1,"a":2},{"a":1}]})",
                  R"({"a":[{"a":2,"b":1},{"a":1}],"b":{"a":1,"b":{"c":1,"d":2}}})"},
        RoundTrip{R"({"a":1,"a":{"b":2,"a":1},"a":[3]})", R"({"a":[3]})"},
        RoundTrip{R"({"a":{"x":1},"b":2,"a":{"y":2}})", R"({"a":{"y":2},"b":2})"},
        RoundTrip{R"({"b\u0000":1,"b":2,"\u0062":3,"\ud83d\ude00":4,"\u00e9":5})",
                  "{\"b\":3,\"b\\u0000\":1,\"\xC3\xA9\":5,\"\xF0\x9F\x98\x80\":4}"},
        RoundTrip{R"({"\"":1,"!":2})", R"({"!":2,"\"":1})"},
        RoundTrip{R"(["a\/b","\u001f","\ud83d\ude00x","plain","\\"])",
                  "[\"a/b\",\"\\u001f\",\"\xF0\x9F\x98\x80x\",\"plain\",\"\\\\\"]"},
        RoundTrip{"[-0,1E2,1.0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
                  "[-0.0,100.0,1.0,18446744073709551615,1.8446744073709552e19,-9223372036854775808,-9.223372036854776e18]"},
        RoundTrip{"{ \"b\" : [ 1 , { \"d\" : 2 , \"c\" : 3 } ] ,\n\"a\":\"\" }", R"({"a":"","b":[1,{"c":3,"d":2}]})"},
        RoundTrip{"{}", "{}"}, RoundTrip{"[]", "[]"}, RoundTrip{"\"\"", "\"\""}),
    vorn_ipc::testing::NameFromInput<&RoundTrip::in>());

// An input that must not parse, and the full message expected, position included.
struct Failure {
  std::string in;
  std::string message;
};

class JsonParseFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(JsonParseFailure, FailsWithPosition) {
  auto v = parse(GetParam().in);
  ASSERT_FALSE(v.ok()) << "parsed: " << GetParam().in;
  EXPECT_EQ(v.error().message, GetParam().message);
  // The one-pass writer must fail with the very same message and leave its output untouched.
  EXPECT_EQ(normalized(GetParam().in), "parse failed: " + GetParam().message);
}

// Columns are 1-based and point at the offending character, as in "[1] x" at column 5, or at the
// last character read when input ends, so empty input gives column 0. A leading zero ends the
// number, so "01" fails on the 1 as trailing text. Form feed and a byte-order mark are not
// whitespace, and a misspelled literal fails at its first wrong letter.
INSTANTIATE_TEST_SUITE_P(
    Structure, JsonParseFailure,
    ::testing::Values(Failure{"", "EOF while parsing a value at line 1 column 0"},
                      Failure{"  \n ", "EOF while parsing a value at line 2 column 1"},
                      Failure{"[1] x", "trailing characters at line 1 column 5"},
                      Failure{"1 2", "trailing characters at line 1 column 3"},
                      Failure{"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
                      Failure{"{} {}", "trailing characters at line 1 column 4"},
                      Failure{"01", "trailing characters at line 1 column 2"},
                      Failure{"1\f", "trailing characters at line 1 column 2"},
                      Failure{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
                      Failure{"[1,]", "trailing comma at line 1 column 4"},
                      Failure{"{\"a\":1,}", "trailing comma at line 1 column 8"},
                      Failure{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                      Failure{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
                      Failure{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                      Failure{"{1:1}", "key must be a string at line 1 column 2"},
                      Failure{"[1,", "EOF while parsing a list at line 1 column 3"},
                      Failure{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                      Failure{"'a'", "expected value at line 1 column 1"},
                      Failure{"NaN", "expected value at line 1 column 1"},
                      Failure{"tru", "EOF while parsing a value at line 1 column 3"},
                      Failure{"trUe", "expected ident at line 1 column 3"}),
    vorn_ipc::testing::NameFromInput<&Failure::in>());

// Out-of-range numbers are reported at their last character, column 5 of "1e400" and column 7
// inside "[-1e400]". A number cut off by the end of input reports EOF rather than an invalid
// number, and neither a plus sign nor a dot can start a number.
INSTANTIATE_TEST_SUITE_P(Numbers, JsonParseFailure,
                         ::testing::Values(Failure{"1e400", "number out of range at line 1 column 5"},
                                           Failure{"[-1e400]", "number out of range at line 1 column 7"},
                                           Failure{"2e308", "number out of range at line 1 column 5"},
                                           Failure{"-", "EOF while parsing a value at line 1 column 1"},
                                           Failure{"-a", "invalid number at line 1 column 2"},
                                           Failure{"1.", "EOF while parsing a value at line 1 column 2"},
                                           Failure{"1.e3", "invalid number at line 1 column 3"},
                                           Failure{"1e+", "EOF while parsing a value at line 1 column 3"},
                                           Failure{"+1", "expected value at line 1 column 1"},
                                           Failure{".5", "expected value at line 1 column 1"}),
    vorn_ipc::testing::NameFromInput<&Failure::in>());

// Raw control characters, tab included, are refused inside strings. Surrogate errors point at
// column 2, the backslash that starts the escape, while a bad hex digit points at itself. Invalid
// UTF-8 points at the first byte of the bad sequence, even a lead byte cut off by the closing
// quote.
INSTANTIATE_TEST_SUITE_P(
    Strings, JsonParseFailure,
    ::testing::Values(Failure{"\"abc", "EOF while parsing a string at line 1 column 4"},
                      Failure{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                      Failure{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                      Failure{"\"\\x\"", "invalid escape at line 1 column 3"},
                      Failure{"\"\\u12G4\"", "invalid escape at line 1 column 6"},
                      Failure{"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
                      Failure{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 2"},
                      Failure{"\"\\udc00\"", "invalid unicode code point at line 1 column 2"},
                      Failure{"\"\xC3\x28\"", "invalid UTF-8 in string at line 1 column 2"},
                      Failure{"\"ab\xC3\"", "invalid UTF-8 in string at line 1 column 4"},
                      Failure{"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},           // overlong
                      Failure{"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},       // surrogate
                      Failure{"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},   // > U+10FFFF
                      Failure{"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"}),
    vorn_ipc::testing::NameFromInput<&Failure::in>());

TEST(JsonParse, ErrorCarriesLineAndColumn) {
  auto v = parse("[\n  1,\n  x]");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().line, 3u);
  EXPECT_EQ(v.error().column, 3u);
  EXPECT_EQ(v.error().message, "expected value at line 3 column 3");
}

// The largest unsigned value keeps the unsigned kind and the smallest signed one the signed kind.
// Text with a fraction or exponent is a double even when whole, and -0 is a double so that its
// sign bit survives.
TEST(JsonParse, IntegersStayIntegersAndOthersAreDoubles) {
  EXPECT_TRUE(parse("18446744073709551615").value().is_number_unsigned());
  EXPECT_TRUE(parse("-9223372036854775808").value().is_number_integer());
  EXPECT_TRUE(parse("18446744073709551616").value().is_number_float());
  EXPECT_TRUE(parse("1.0").value().is_number_float());
  EXPECT_TRUE(parse("1e0").value().is_number_float());
  auto negative_zero = parse("-0").value();
  ASSERT_TRUE(negative_zero.is_number_float());
  EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
}

// MAX_DEPTH nested containers parse and one more fails. The expected column 128 in the message
// must change together with MAX_DEPTH.
TEST(JsonParse, NestingLimitCountsTheOutermostContainer) {
  EXPECT_EQ(round_trip(nested_arrays(MAX_DEPTH)), nested_arrays(MAX_DEPTH));
  EXPECT_EQ(normalized(nested_arrays(MAX_DEPTH)), nested_arrays(MAX_DEPTH));
  auto too_deep = parse(nested_arrays(MAX_DEPTH + 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(normalized(nested_arrays(MAX_DEPTH + 1)), "parse failed: recursion limit exceeded at line 1 column 128");

  // MAX_DEPTH objects around a number are within the limit, but an empty array at the centre adds
  // a level and is refused, so empty containers count.
  std::string objects;
  for (int i = 0; i < MAX_DEPTH; ++i) objects += "{\"a\":";
  std::string deepest = objects + "1" + std::string(MAX_DEPTH, '}');
  EXPECT_TRUE(parse(deepest).ok());
  EXPECT_FALSE(parse(objects + "[]" + std::string(MAX_DEPTH, '}')).ok());
  // Every level out of order, so that each one is put in order on the way out.
  std::string unordered;
  for (int i = 0; i < MAX_DEPTH; ++i) unordered += "{\"b\":0,\"a\":";
  // With "[]" both paths must fail on depth with the same message; with "1" they must give the
  // same sorted output.
  for (const std::string inner : {"1", "[]"}) {
    const std::string text = unordered + inner + std::string(MAX_DEPTH, '}');
    EXPECT_EQ(normalized(text), round_trip(text)) << inner;
  }
  // A long flat array is not deep.
  std::string flat = "[0";
  // Ten thousand sibling arrays only reach depth 2, so the limit counts nesting, not how many
  // containers are seen.
  for (int i = 0; i < 10000; ++i) flat += ",[]";
  flat += "]";
  EXPECT_TRUE(parse(flat).ok());
}

TEST(JsonWrite, EscapesEveryControlCharacter) {
  const char* expected[0x20] = {"\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006",
                                "\\u0007", "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",
                                "\\u000e", "\\u000f", "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014",
                                "\\u0015", "\\u0016", "\\u0017", "\\u0018", "\\u0019", "\\u001a", "\\u001b",
                                "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (int c = 0; c < 0x20; ++c) {
    std::string out;
    write_string(std::string(1, static_cast<char>(c)), out);
    EXPECT_EQ(out, "\"" + std::string(expected[c]) + "\"") << "character " << c;
  }
  std::string out;
  // Quote and backslash are escaped, while slash, the 0x7f byte and multibyte UTF-8 pass through
  // unchanged.
  write_string("a\"b\\c/d \x7f\xC3\xA9", out);
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d \x7f\xC3\xA9\"");
}

TEST(JsonWrite, RejectsWhatJsonCannotHold) {
  struct Case {
    const char* name;
    Value value;
    const char* message;
  };
  const Case cases[] = {
      {"invalid UTF-8", Value("ab\xFF"), "invalid UTF-8 in string"},
      {"truncated sequence", Value("\xE2\x82"), "invalid UTF-8 in string"},
      {"invalid UTF-8 key", Value{{"k\xC0\xAF", 1}}, "invalid UTF-8 in string"},
      {"nested", Value::array({1, Value::array({Value("\xED\xA0\x80")})}), "invalid UTF-8 in string"},
      {"NaN", Value(std::numeric_limits<double>::quiet_NaN()), "NaN or infinite number cannot be written"},
      {"infinity", Value::array({-std::numeric_limits<double>::infinity()}),
       "NaN or infinite number cannot be written"},
      {"binary", Value::binary({1, 2}), "value cannot be written as JSON"},
  };
  for (const auto& c : cases) {
    auto out = dump(c.value);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message, c.message) << c.name;
    EXPECT_EQ(out.error().line, 0u) << c.name;
  }
}

TEST(JsonWrite, BuiltObjectsComeOutInByteOrder) {
  Value v;
  // Keys sort by byte value whatever the insertion order, so "Alpha" comes before "alpha",
  // uppercase letters having lower codes.
  v["zeta"] = 1;
  v["Alpha"] = Value::array({true, nullptr, -5, 2.5});
  v["alpha"] = "x";
  EXPECT_EQ(dump(v).value(), R"({"Alpha":[true,null,-5,2.5],"alpha":"x","zeta":1})");
  std::string out = "prefix:";
  // dump_to appends after existing content rather than replacing it.
  ASSERT_TRUE(dump_to(Value::object(), out).ok());
  EXPECT_EQ(out, "prefix:{}");
}

TEST(JsonWrite, DoublesReadBackExactly) {
  // Random 64-bit patterns read as doubles reach subnormals and extreme exponents. Each written
  // text must parse back to identical bits, and the fixed seed makes any failure repeat.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    // NaN and infinities are skipped because dump refuses them.
    if (!std::isfinite(d)) continue;
    auto text = dump(Value(d));
    ASSERT_TRUE(text.ok());
    auto back = parse(text.value());
    ASSERT_TRUE(back.ok()) << text.value();
    ASSERT_TRUE(back.value().is_number_float()) << text.value();
    // Comparing bit patterns is stricter than ==, which would take 0.0 and -0.0 as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back.value().get<double>()), std::bit_cast<std::uint64_t>(d))
        << text.value();
  }
}

// Reads the file as raw bytes, so invalid UTF-8 in test files reaches the parser unchanged.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Walks the directory set at build time. y_ files must parse and dump, n_ files must fail, and
// other files may go either way, but every file must give the same result through both helpers.
TEST(JsonConformance, TestSuiteFiles) {
  const std::filesystem::path dir = VORN_JSON_TEST_SUITE_DIR;
  // Skips rather than fails when the suite is not available.
  if (dir.empty() || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "JSON test suite not found";
  int counted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    const std::string text = read_file(entry.path());
    auto v = parse(text);  // i_ files may go either way; none may crash
    EXPECT_EQ(normalized(text), round_trip(text)) << name;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(v.ok()) << name << ": " << v.error().message;
      if (v.ok()) {
        EXPECT_TRUE(dump(v.value()).ok()) << name;
      }
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(v.ok()) << name << " was accepted";
    }
    ++counted;
  }
  // Catches a directory that exists but holds no .json files, which would otherwise pass with
  // nothing checked.
  EXPECT_GT(counted, 0);
}

}  // namespace
}  // namespace vorn_ipc::json
