#include "vorn_ipc/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vorn_ipc::unicode {

namespace {

// Every stride-th code point from first up to last lowers by adding delta; the code points between
// them map to themselves.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};
// Inclusive bounds; find_range needs each table sorted by first and free of overlaps.
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "unicode_tables.inc"

constexpr char32_t CAPITAL_SIGMA = 0x3A3;
constexpr char32_t SMALL_SIGMA = 0x3C3;
constexpr char32_t FINAL_SIGMA = 0x3C2;
constexpr char32_t CAPITAL_I_WITH_DOT = 0x130;
constexpr char32_t COMBINING_DOT_ABOVE = 0x307;

template <class Range, std::size_t N>
const Range* find_range(const Range (&table)[N], char32_t cp) {
  // upper_bound gives the first range starting after cp, so the range just before it is the only
  // one that can hold cp. With ranges [10,20] and [30,40], cp 25 lands on [30,40] and steps back
  // to [10,20]; 25 > 20, so the result is null.
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  if (it == std::begin(table)) return nullptr;
  --it;
  return cp <= it->last ? &*it : nullptr;
}

char32_t lower_simple(char32_t cp) {
  // ASCII is handled without a table search: 'A' (65) becomes 'a' (97).
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const LowerRun* run = find_range(LOWER_RUNS, cp);
  // In a run starting at 100 with stride 2, code point 101 leaves remainder 1 and is returned
  // unchanged.
  if (!run || (cp - run->first) % run->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta);
}

bool case_ignorable(char32_t cp) { return find_range(CASE_IGNORABLE, cp) != nullptr; }
bool cased(char32_t cp) { return find_range(CASED, cp) != nullptr; }

// One decoded code point, or an invalid byte (nullopt) that is copied as is.
struct Decoded {
  std::optional<char32_t> cp;
  std::size_t size;
};

// Needs i < s.size(). A failure always reports size 1, so the caller resumes at the very next
// byte.
Decoded decode_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  // A sequence cut off by the end of the string counts as one bad lead byte.
  if (i + len > s.size()) return {std::nullopt, 1};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms are refused: C0 80 builds 0, which is below the two-byte minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, len};
}

// Start of the code point that ends just before byte `end` (a continuation
// byte run that does not decode is taken one byte at a time).
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes to a lead byte. That byte is accepted only if
  // its sequence decodes and ends exactly at `end`. Needs end > 0.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    std::size_t start = end - back;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    Decoded d = decode_at(s, start);
    return (d.cp && start + d.size == end) ? start : end - 1;
  }
  return end - 1;
}

// Final_Sigma: a cased letter comes before the sigma and none after it,
// case-ignorable code points being skipped on both sides.
bool sigma_is_word_final(std::string_view s, std::size_t at, std::size_t size) {
  auto cased_before = [&] {
    for (std::size_t end = at; end > 0;) {
      std::size_t start = previous_start(s, end);
      Decoded d = decode_at(s, start);
      // A bad byte before the sigma stops the search and counts as no cased letter.
      if (!d.cp || start + d.size != end) return false;
      if (!case_ignorable(*d.cp)) return cased(*d.cp);
      end = start;
    }
    return false;
  };
  auto cased_after = [&] {
    for (std::size_t i = at + size; i < s.size();) {
      Decoded d = decode_at(s, i);
      // A bad byte after the sigma stops the search, so the sigma is taken as word-final if a
      // cased letter precedes it.
      if (!d.cp) return false;
      if (!case_ignorable(*d.cp)) return cased(*d.cp);
      i += d.size;
    }
    return false;
  };
  return cased_before() && !cased_after();
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (!d.cp) {
      out.push_back(text[i]);
    } else if (*d.cp == CAPITAL_I_WITH_DOT) {
      out.push_back('i');
      append_utf8(out, COMBINING_DOT_ABOVE);
    } else if (*d.cp == CAPITAL_SIGMA) {
      append_utf8(out, sigma_is_word_final(text, i, d.size) ? FINAL_SIGMA : SMALL_SIGMA);
    } else {
      append_utf8(out, lower_simple(*d.cp));
    }
    i += d.size;
  }
  return out;
}

}  // namespace vorn_ipc::unicode
