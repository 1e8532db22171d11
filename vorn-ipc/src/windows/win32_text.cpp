/*
 * Converts between UTF-8 and UTF-16 one code point at a time, so malformed input never fails but
 * becomes U+FFFD. It also turns Win32 error codes into trimmed UTF-8 text, which io_error pairs
 * with the code.
 */
#include "win32_text.hpp"

#include "vorn_ipc/unicode.hpp"

namespace vorn_ipc::win32 {

WString to_wide(std::string_view s) {
  WString out;
  out.reserve(s.size());
  std::size_t i = 0;
  // True only when the k-th byte after the lead exists and has the form 10xxxxxx. Otherwise the
  // lead falls through to U+FFFD with len 1, so decoding resumes at the next byte.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
      c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
      // Overlong forms and encoded surrogates consume all three bytes but yield one U+FFFD.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
      if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD;
    }
    i += len;
    // 0x1F511 minus 0x10000 is 0xF511, which splits into 0xD83D and 0xDD11.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<WCHAR>(0xD800 + (c >> 10)));
      out.push_back(static_cast<WCHAR>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<WCHAR>(c));
    }
  }
  return out;
}

std::string from_wide(const WCHAR* units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = static_cast<char16_t>(units[i]);
    // A high surrogate combines only with an immediately following low one. The last unit has no
    // partner and is replaced below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
      char32_t low = static_cast<char16_t>(units[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    unicode::append_utf8(out, c);
  }
  return out;
}

std::string error_text(DWORD code) {
  WCHAR buffer[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                           sizeof buffer / sizeof buffer[0], nullptr);
  // n counts the characters written, without the terminator; 0 means the system had no text for
  // the code.
  if (n == 0) return "Unknown error";
  std::string text = from_wide(buffer, n);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

IoError io_error(DWORD code) { return {error_text(code), static_cast<int>(code)}; }

}  // namespace vorn_ipc::win32
