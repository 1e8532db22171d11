// Runs the tallyglass program over preferences written into a temporary
// emulation root and checks its exact output, error text and exit status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Lets run hand the child this process's environment, with VORN_EMU_ROOT replaced.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A plain file name, so the emulation reads <root>/macos/<layer>/com.example.app.json.
const char* const kDomain = "com.example.app";
// The exact text expected on stderr, together with exit status 2, when fewer than two arguments
// are given.
const char* const kUsage = "usage: tallyglass <bundleId> <key> [<key> ...]\n";

// The emulation's typed encoding of one preference value.
json str(const std::string& text) { return {{"string", text}}; }
// Each helper makes a one-member object whose key names the kind, which is the shape
// Decoder::decode accepts.
json integer(std::int64_t n) { return {{"integer", n}}; }
json real(double x) { return {{"real", x}}; }
// JSON numbers cannot hold NaN or the infinities, so these are written as the text "NaN",
// "Infinity" or "-Infinity", which decode_real turns into non-finite doubles.
json real(const char* special) { return {{"real", special}}; }
json boolean(bool b) { return {{"boolean", b}}; }
// Seconds since the preference reference date; the report prints no value for dates.
json date(double since_2001) { return {{"date", since_2001}}; }
// An even number of hex digits, two per byte, in either case.
json data(const char* hex) { return {{"data", hex}}; }
json array(std::vector<json> elements) { return {{"array", std::move(elements)}}; }
// Written as a list of [key, value] pairs in the order given, so keys of any kind can appear and a
// repeated string key later overrides an earlier one.
json dictionary(std::vector<std::pair<json, json>> entries) {
  json pairs = json::array();
  for (auto& [key, value] : entries) pairs.push_back(json::array({key, value}));
  return {{"dictionary", pairs}};
}
// status stays -1 only when the spawn fails; otherwise it is the exit code, or 128 plus the signal
// number.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// A fresh directory for each instance, used as the child's VORN_EMU_ROOT and removed together with
// everything in it on destruction.
class EmulationRoot {
 public:
  EmulationRoot() {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so after success the pattern
    // holds the directory that was actually created.
    std::string pattern = (fs::temp_directory_path() / "tallyglass-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~EmulationRoot() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ignored);
  }

  // layer is "preferences" (the user's values) or "preferences-forced".
  void write(const std::string& layer, const std::string& domain, const std::string& text) const {
    // The same layout read_layer opens. The text is written as given, so damaged files can be made
    // too.
    fs::path file = path_ / "macos" / layer / (domain + ".json");
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before any run can
    // read the file.
    std::ofstream(file, std::ios::binary) << text;
  }

  Outcome run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> environment;
    // 14 is the length of "VORN_EMU_ROOT=". Any inherited setting is dropped and this root
    // appended, so an outer value never redirects the child.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 14) != "VORN_EMU_ROOT=") environment.emplace_back(*e);
    }
    environment.push_back("VORN_EMU_ROOT=" + path_.string());
    // argv[0] is the same program path that is spawned, followed by the case's arguments.
    std::vector<std::string> argv_text{TALLYGLASS_PROGRAM};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());

    // Output goes to files inside the root, so both streams are captured in full without a pipe
    // that could fill up and block the child. The files are removed with the root.
    const std::string out_file = (path_ / "stdout").string(), err_file = (path_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so the program can never wait on input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // The pointer vectors are temporaries that last until the end of this full expression, which
    // covers the call. They point into argv_text and environment, which outlive it.
    int spawned = posix_spawn(&pid, TALLYGLASS_PROGRAM, &actions, nullptr, pointers(argv_text).data(),
                              pointers(environment).data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome result;
    // With no child, out and err stay empty and status stays -1, so every expectation in the test
    // fails.
    if (spawned != 0) return result;
    int wait_status = 0;
    // waitpid is retried when a signal interrupts it; any other error leaves wait_status at 0.
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    // For example, a child killed by signal 11 reports 139, which matches none of the expected
    // statuses 0, 1 or 2.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = slurp(out_file);
    result.err = slurp(err_file);
    return result;
  }

 private:
  // posix_spawn needs null-terminated arrays of char*. texts is non-const because only a non-const
  // string's data() gives char*.
  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  }
  static std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path path_;
};

// A null user or forced means no file is written for that layer, which is different from an empty
// object. err and status default to a clean run.
struct Case {
  std::string name;
  json user;    // the domain's user layer: key -> typed value (null: no file)
  json forced;  // the administrator's forced layer (null: no file)
  std::vector<std::string> keys;
  std::string out;
  std::string err = "";
  int status = 0;
};

// Lets GoogleTest print a failing parameter by its name rather than its bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class Report : public testing::TestWithParam<Case> {};

// Each case gets its own root holding only the kDomain files, and the arguments are the domain
// followed by the keys.
TEST_P(Report, PrintsExactlyWhatThePreferencesHold) {
  const Case& c = GetParam();
  EmulationRoot root;
  if (!c.user.is_null()) root.write("preferences", kDomain, c.user.dump());
  if (!c.forced.is_null()) root.write("preferences-forced", kDomain, c.forced.dump());
  std::vector<std::string> arguments{kDomain};
  arguments.insert(arguments.end(), c.keys.begin(), c.keys.end());

  Outcome run = root.run(arguments);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
}

// Reals print in their shortest round-trip form, an integral real without a
// fraction (3.0 as 3), and a large or small one in exponent form with a sign
// and two or more exponent digits (1e+20, 1e-07). Control characters other
// than \b \f \n \r \t print as \u00xx with lowercase hexadecimal digits; text
// beyond ASCII prints as UTF-8. Keys sort as the platform's numeric,
// case-insensitive, forced-order comparison puts them (a, B, k9, k10; "A"
// before "a"), by UTF-16 code unit beyond that, so a key beyond U+FFFF comes
// before one in U+E000..U+FFFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    testing::Values(
        Case{"NoValueNotForced", nullptr, nullptr, {"k"}, R"({"k":{"forced":false}})"},
        Case{"ForcedThree", nullptr, {{"k", integer(3)}}, {"k"}, R"({"k":{"forced":true,"value":3}})"},
        Case{"UserValueNotForced", {{"k", integer(3)}}, nullptr, {"k"}, R"({"k":{"forced":false,"value":3}})"},
        Case{"ForcedValueWinsOverUsers",
             {{"k", str("mine")}, {"other", str("x")}},
             {{"k", str("admin")}},
             {"k", "other"},
             R"({"k":{"forced":true,"value":"admin"},"other":{"forced":false,"value":"x"}})"},
        Case{"Date", {{"k", date(0)}}, nullptr, {"k"}, R"({"k":{"forced":false}})"},
        Case{"ForcedDate", nullptr, {{"k", date(7.5)}}, {"k"}, R"({"k":{"forced":true}})"},
        Case{"Data", {{"k", data("00ff")}}, nullptr, {"k"}, R"({"k":{"forced":false}})"},
        Case{"ArrayDropsDate",
             {{"k", array({integer(1), date(0), str("a")})}},
             nullptr,
             {"k"},
             R"({"k":{"forced":false,"value":[1,"a"]}})"},
        Case{"DictionaryOfDataOnly",
             {{"k", dictionary({{str("blob"), data("0102")}})}},
             nullptr,
             {"k"},
             R"({"k":{"forced":false,"value":{}}})"},
        Case{"EmptyArray", {{"k", array({data("01")})}}, nullptr, {"k"}, R"({"k":{"forced":false,"value":[]}})"},
        Case{"KeysSortedAtEveryLevel",
             {{"b", dictionary({{str("z"), integer(1)},
                                {str("y"), dictionary({{str("q"), integer(2)}, {str("p"), integer(3)}})}})},
              {"a", array({dictionary({{str("d"), boolean(true)}, {str("c"), boolean(false)}})})}},
             nullptr,
             {"b", "a"},
             R"({"a":{"forced":false,"value":[{"c":false,"d":true}]},)"
             R"("b":{"forced":false,"value":{"y":{"p":3,"q":2},"z":1}}})"},
        Case{"SameKeyTwice", {{"k", integer(1)}}, nullptr, {"k", "j", "k"},
             R"({"j":{"forced":false},"k":{"forced":false,"value":1}})"},
        Case{"SlashEscaped", {{"k/1", str("a/b")}}, nullptr, {"k/1"}, R"({"k\/1":{"forced":false,"value":"a\/b"}})"},
        Case{"Booleans", {{"t", boolean(true)}, {"f", boolean(false)}}, nullptr, {"t", "f"},
             R"({"f":{"forced":false,"value":false},"t":{"forced":false,"value":true}})"},
        Case{"NonStringKeyDropsDictionary",
             {{"k", dictionary({{str("a"), integer(1)}, {integer(2), str("b")}})},
              {"l", array({dictionary({{date(0), integer(1)}}), integer(5)})}},
             nullptr,
             {"k", "l"},
             R"({"k":{"forced":false},"l":{"forced":false,"value":[5]}})"},
        Case{"RepeatedDictionaryKeyKeepsLast",
             {{"k", dictionary({{str("a"), integer(1)}, {str("a"), integer(2)}})}},
             nullptr,
             {"k"},
             R"({"k":{"forced":false,"value":{"a":2}}})"},
        Case{"NaN", {{"k", real("NaN")}}, nullptr, {"k"}, "",
             "failed to serialize result: JSON cannot represent the number NaN\n", 1},
        Case{"InfinityNested", {{"k", array({dictionary({{str("x"), real("-Infinity")}})})}}, nullptr, {"k"}, "",
             "failed to serialize result: JSON cannot represent the number -Infinity\n", 1},
        Case{"NonFiniteInsideDroppedValue",
             {{"k", dictionary({{integer(1), real("Infinity")}})}},
             nullptr,
             {"k"},
             R"({"k":{"forced":false}})"},
        Case{"Reals",
             {{"k", array({real(0.5), real(3.0), real(-2.25), real(0.1), real(1e20), real(1e-7), real(1.0 / 3)})}},
             nullptr,
             {"k"},
             R"({"k":{"forced":false,"value":[0.5,3,-2.25,0.1,1e+20,1e-07,0.3333333333333333]}})"},
        Case{"Integers",
             {{"k", array({integer(0), integer(-7), integer(INT64_MAX), integer(INT64_MIN)})}},
             nullptr,
             {"k"},
             R"({"k":{"forced":false,"value":[0,-7,9223372036854775807,-9223372036854775808]}})"},
        Case{"StringEscapes",
             {{"k", str("q\"b\\n\n t\t c\x01\x1f r\r bs\b ff\f \xC3\xA9\xE2\x82\xAC")}},
             nullptr,
             {"k"},
             "{\"k\":{\"forced\":false,\"value\":"
             R"("q\"b\\n\n t\t c\u0001\u001f r\r bs\b ff\f )"
             "\xC3\xA9\xE2\x82\xAC\"}}"},
        Case{"KeysInThePlatformsOrder",
             {{"k10", integer(1)}, {"B", integer(2)}, {"a", integer(3)}, {"k9", integer(4)}, {"A", integer(5)},
              {"k009", integer(6)}},
             nullptr,
             {"k10", "B", "a", "k9", "A", "k009"},
             R"({"A":{"forced":false,"value":5},"a":{"forced":false,"value":3},"B":{"forced":false,"value":2},)"
             R"("k009":{"forced":false,"value":6},"k9":{"forced":false,"value":4},"k10":{"forced":false,"value":1}})"},
        Case{"NonAsciiKeysByUtf16",
             {{"\xEF\xBD\x81", integer(1)}, {"\xF0\x9F\x98\x80", integer(2)}, {"z", integer(3)}},
             nullptr,
             {"\xEF\xBD\x81", "\xF0\x9F\x98\x80", "z"},
             "{\"z\":{\"forced\":false,\"value\":3},\"\xF0\x9F\x98\x80\":{\"forced\":false,\"value\":2},"
             "\"\xEF\xBD\x81\":{\"forced\":false,\"value\":1}}"},
        Case{"EmptyKey", {{"", integer(4)}}, nullptr, {""}, R"({"":{"forced":false,"value":4}})"},
        Case{"DamagedEntryHoldsNothing",
             {{"k", {{"integer", 1.5}}}, {"j", {{"colour", "red"}}}, {"i", integer(1)}},
             nullptr,
             {"k", "j", "i"},
             R"({"i":{"forced":false,"value":1},"j":{"forced":false},"k":{"forced":false}})"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Both no arguments and a domain with no key count as too few. The root has no files, so only the
// output, error text and status can be checked.
TEST(Usage, FewerThanTwoArgumentsPrintUsageAndReadNothing) {
  EmulationRoot root;
  for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{kDomain}}) {
    Outcome run = root.run(arguments);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.status, 2);
  }
}

// The user file of "damaged" is cut short and its forced file is not JSON; both read as holding
// nothing. "" and ".." fail is_plain_file_name, and "../preferences/inner" contains a slash.
// Without that check, the latter would reach inner.json from both layers, since
// "<layer>/../preferences" is the user layer's directory.
TEST(Domains, UnknownDamagedAndPathLikeDomainsHoldNothing) {
  EmulationRoot root;
  root.write("preferences", "damaged", "{\"k\": {\"integer\": 1}");
  root.write("preferences-forced", "damaged", "not json");
  root.write("preferences", "inner", R"({"k":{"integer":1}})");
  root.write("preferences", "..", R"({"k":{"integer":1}})");
  for (const char* domain : {"com.example.unknown", "damaged", "", "..", "../preferences/inner"}) {
    Outcome run = root.run({domain, "k"});
    EXPECT_EQ(run.out, R"({"k":{"forced":false}})") << domain;
    EXPECT_EQ(run.err, "") << domain;
    EXPECT_EQ(run.status, 0) << domain;
  }
}

// Written as text: copies of a deep value in the case table would cost more
// than the run itself.
std::string nested_arrays(int depth, const std::string& innermost) {
  // For example, a depth of 2 around {"integer":1} gives {"array":[{"array":[{"integer":1}]}]}.
  std::string typed;
  for (int i = 0; i < depth; ++i) typed += R"({"array":[)";
  typed += innermost;
  for (int i = 0; i < depth; ++i) typed += "]}";
  return typed;
}

TEST(Nesting, ValuesUpToTheLimitArePrinted) {
  // 512 arrays sit at depths 0 to 511, and the innermost integer is not a container, so this is
  // the deepest value that still prints.
  const int depth = 512;
  EmulationRoot root;
  root.write("preferences", kDomain, R"({"k":)" + nested_arrays(depth, R"({"integer":1})") + "}");
  Outcome run = root.run({kDomain, "k"});
  EXPECT_EQ(run.out, R"({"k":{"forced":false,"value":)" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}}");
  EXPECT_EQ(run.status, 0);
}

// Nesting past the limit, however deep (50,000 levels overflowed the stack
// before), in either layer, and also below a dictionary key or inside a value
// that would print nothing: refused with status 1, never a crash.
TEST(Nesting, DeeperValuesAreRefusedWithStatusOne) {
  // The exact refusal text, which must come with empty stdout and status 1.
  const std::string refused =
      "failed to serialize result: a value nests arrays and dictionaries more than 512 levels deep\n";
  // The dictionary is at depth 0, so the 512 arrays under key "a" reach depth 512, one past the
  // limit. key_deep puts the same depth in a key whose date innermost would print nothing, and it
  // must still be refused.
  const std::string dictionary_deep = R"({"dictionary":[[{"string":"a"},)" + nested_arrays(512, R"({"integer":1})") + "]]}";
  const std::string key_deep = R"({"dictionary":[[)" + nested_arrays(512, R"({"date":0})") + R"(,{"integer":1}]]})";
  struct Layout {
    const char* layer;
    std::string typed;
  };
  // Each layout gets its own root. Asking for "j" as well shows that a refusal prints nothing at
  // all, even for a key with no value.
  for (const auto& [layer, typed] : {Layout{"preferences", nested_arrays(513, R"({"integer":1})")},
                                     Layout{"preferences", nested_arrays(50000, R"({"integer":1})")},
                                     Layout{"preferences-forced", nested_arrays(50000, R"({"date":0})")},
                                     Layout{"preferences", dictionary_deep},
                                     Layout{"preferences", key_deep}}) {
    EmulationRoot root;
    root.write(layer, kDomain, R"({"k":)" + typed + "}");
    Outcome run = root.run({kDomain, "j", "k"});
    EXPECT_EQ(run.out, "") << layer << " " << typed.size();
    EXPECT_EQ(run.err, refused) << layer << " " << typed.size();
    EXPECT_EQ(run.status, 1) << layer << " " << typed.size();
  }
}

TEST(Arguments, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EmulationRoot root;
  // The string literal is split so the \xFF escape ends before "b"; otherwise the hex escape would
  // swallow the b. The expected output has one replacement character for \xFF and three for the
  // second key.
  Outcome run = root.run({kDomain, "a\xFF" "b", "\xED\xA0\x80"});
  EXPECT_EQ(run.out, "{\"a\xEF\xBF\xBD" "b\":{\"forced\":false},"
                     "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\":{\"forced\":false}}");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
