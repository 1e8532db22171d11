// Unicode helpers shared by the TLS pin, the Windows path checks and the
// text conversions.
#pragma once

#include <string>
#include <string_view>

namespace vorn_ipc::unicode {

// Full Unicode lower-casing of UTF-8 text: every code point takes its
// lowercase mapping (U+0130 becomes "i" + U+0307) and a capital sigma at the
// end of a word becomes the final form. Bytes that are not valid UTF-8 are
// copied unchanged.
std::string to_lower_unicode(std::string_view text);

// Appends the UTF-8 form of `cp`, a code point up to U+10FFFF.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vorn_ipc::unicode
