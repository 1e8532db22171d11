/*
 * Checks registry reading on Windows from the client side, over the stage's registry. The first
 * test checks read_registry_value on a raw key handle. The other two check
 * read_bootstrap_pipe_name over every string and non-string value type. Each test starts from
 * stage::reset, so no key or value carries over from an earlier test.
 */
#include <gtest/gtest.h>

#include <string>

#include "stage.hpp"
#include "vorn_ipc/windows/bootstrap.hpp"
#include "vorn_ipc/windows/discovery.hpp"
#include "win32.hpp"
#include "win32_text.hpp"

using namespace vorn_ipc::server_discovery::windows;
using vorn_ipc::bootstrap::windows::read_bootstrap_pipe_name;

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { stage::reset(); }
};

TEST_F(Registry, ValuesLargerThanTheFirstBufferAreReadWhole) {
  // Covers an empty value, the adjacent sizes 2048 and 2049, and a large value of 70000 bytes, so
  // a value of any of these lengths must come back whole.
  for (std::size_t size : {0, 2048, 2049, 70000}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // Since 7 shares no factor with 256, the byte pattern repeats only every 256 bytes, so a lost,
    // shifted or zeroed chunk changes the data.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    stage::set_value("Blob", stage::reg::BINARY, data);
    HKEY key = nullptr;
    auto name = vorn_ipc::win32::to_wide(SERVER_REGISTRY_KEY);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    auto value = read_registry_value(key, "Blob");
    // Reads a missing value on the same open key, so the error path is checked with a valid
    // handle: the expected carries ERROR_FILE_NOT_FOUND.
    auto missing = read_registry_value(key, "NoSuchValue");
    RegCloseKey(key);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value_type, stage::reg::BINARY);
    EXPECT_EQ(std::string(value->data.begin(), value->data.end()), data);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  }
}

// Each case stores raw bytes under BootstrapPipeName. Trailing NULs are dropped, REG_MULTI_SZ
// items are joined by newlines, REG_EXPAND_SZ stays unexpanded, an unpaired surrogate becomes
// U+FFFD, an odd last byte is ignored, and non-string types give no name.
TEST_F(Registry, PipeNameDecoding) {
  using stage::utf16;
  // One UTF-16 NUL code unit: two zero bytes.
  const std::string nul(2, '\0');
  struct {
    const char* name;
    std::uint32_t type;
    std::string data;
    std::optional<std::string> expected;
  } cases[] = {
      {"REG_SZ with trailing NULs", stage::reg::SZ, utf16(u"vorn-boot") + nul + nul + nul, "vorn-boot"},
      {"REG_SZ without NUL", stage::reg::SZ, utf16(u"vorn-boot"), "vorn-boot"},
      {"empty", stage::reg::SZ, "", ""},
      {"only NULs", stage::reg::SZ, nul + nul, ""},
      {"REG_MULTI_SZ of two", stage::reg::MULTI_SZ, utf16(u"first") + nul + utf16(u"second") + nul + nul,
       "first\nsecond"},
      {"REG_EXPAND_SZ unexpanded", stage::reg::EXPAND_SZ, utf16(u"%TEMP%-pipe") + nul, "%TEMP%-pipe"},
      {"non-ASCII", stage::reg::SZ, utf16(u"p\u00e9pin-\U0001F600") + nul, "p\u00e9pin-\U0001F600"},
      {"unpaired surrogate", stage::reg::SZ, utf16(u"a") + std::string("\x00\xd8", 2) + utf16(u"b") + nul,
       "a\uFFFDb"},
      {"odd last byte ignored", stage::reg::SZ, utf16(u"ab") + "c", "ab"},
      {"REG_DWORD is absent", stage::reg::DWORD, std::string("\x01\x00\x00\x00", 4), std::nullopt},
      {"REG_BINARY is absent", stage::reg::BINARY, utf16(u"name"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage::set_value("BootstrapPipeName", c.type, c.data);
    EXPECT_EQ(read_bootstrap_pipe_name(), c.expected);
  }
}

// The first read has no key at all. set_dword then creates the key without the pipe-name value,
// and the read still gives no name.
TEST_F(Registry, PipeNameIsAbsentWithoutTheValueOrTheKey) {
  EXPECT_EQ(read_bootstrap_pipe_name(), std::nullopt);
  stage::set_dword("ServerPort", 4242);
  EXPECT_EQ(read_bootstrap_pipe_name(), std::nullopt);
}

}  // namespace
