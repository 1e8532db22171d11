// Text handling shared by the macOS modules: bytes that cross their C
// interfaces or come from the system are taken as UTF-8, with every
// ill-formed sequence replaced.
#pragma once

#include <string>
#include <string_view>

namespace macos_module_text {

// Each maximal ill-formed subpart becomes U+FFFD, as the Unicode standard
// recommends.
inline std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t j = i + 1, taken = 0;
    for (; taken < need && j < in.size(); ++taken, ++j) {
      auto d = static_cast<unsigned char>(in[j]);
      if (d < lo || d > hi) break;
      lo = 0x80;
      hi = 0xBF;
    }
    if (taken == need) {
      out.append(in.substr(i, need + 1));
    } else {
      out += REPLACEMENT;
    }
    i = j;
  }
  return out;
}

}  // namespace macos_module_text
