#include "vorn_ipc/unicode.hpp"

#include <gtest/gtest.h>

using vorn_ipc::unicode::to_lower_unicode;

namespace {

TEST(ToLowerUnicode, MapsEveryScriptAndKeepsWhatHasNoLowerCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"C:\\Program Files\\Corvantine\\VORN.EXE", "c:\\program files\\corvantine\\vorn.exe"},
      {"ÀÉÎÕÜÝÞ×ß", "àéîõüýþ×ß"},             // Latin-1: the multiplication sign stays
      {"ĀĂĄĆŸŹŻŽ", "āăąćÿźżž"},               // alternating Latin Extended-A, Ÿ far away
      {"ǄǅǊ", "ǆǆǌ"},                         // upper and title case digraphs
      {"ẞ\xE2\x84\xAA\xE2\x84\xAB", "ßkå"},  // capital sharp s, Kelvin and Ångström signs
      {"ПРИВЕТ ЁЖ", "привет ёж"},
      {"ԱՐԵՎ ႠႡ", "արեվ ⴀⴁ"},
      {"ＡＢＣ", "ａｂｃ"},
      {"\xF0\x90\x90\x80\xF0\x90\x90\xA7", "\xF0\x90\x90\xA8\xF0\x90\x91\x8F"},  // Deseret, four-byte forms
      {"İstanbul", "i\xCC\x87stanbul"},  // U+0130 becomes two code points
      {"客户端 ①Ⓐ", "客户端 ①ⓐ"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST(ToLowerUnicode, CapitalSigmaTakesTheFinalFormOnlyAtTheEndOfAWord) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΣΟΦΙΑ", "οδος σοφια"},
      {"Σ", "σ"},             // no cased letter before it
      {"ΑΣΑ", "ασα"},          // cased letter after it
      {"ΑΣ.", "ας."},          // '.' is skipped and nothing cased follows
      {"Α'Σ", "α'ς"},          // '\'' is skipped before it too
      {"ΑΣ'Α", "ασ'α"},        // skipped, then a cased letter
      {"ΑΣ\xCC\x81", "ας\xCC\x81"},  // a combining accent is skipped
      {"1Σ", "1σ"},            // a digit is not cased
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST(ToLowerUnicode, InvalidUtf8IsCopiedUnchanged) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"A\xFF" "B", "a\xFF" "b"},
      {"\xC3", "\xC3"},                       // truncated sequence
      {"\xC0\x81Z", "\xC0\x81z"},             // overlong encoding
      {"\xED\xA0\x80", "\xED\xA0\x80"},       // a surrogate
      {"\x80\x80\xC3\x80", "\x80\x80\xC3\xA0"},  // stray continuation bytes, then À
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out);
}

}  // namespace
