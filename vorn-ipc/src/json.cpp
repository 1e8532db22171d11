// A strict reader of our own rather than nlohmann's parser: we need exact
// control over the nesting limit, over which numbers stay integers, over
// overflow, and over the wording and position of every failure.
//
// Positions: lines count from 1; the column is the byte count on that line
// up to and including the offending byte, so at the end of the text it is the
// column of the last byte (0 on an empty line).
#include "vorn_ipc/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

#include "json_reader.hpp"
#include "vorn_ipc/unicode.hpp"

namespace vorn_ipc::json {
namespace detail {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// Gives the length of the well-formed UTF-8 sequence at the start of s, or 0 when it is malformed
// or cut short. E.g. C3 A9 gives 2; C0 80 gives 0, since C0 and C1 only start overlong forms; E0
// 80 80 gives 0 as overlong; ED A0 80 gives 0 as a surrogate; F4 90 80 80 gives 0 as past
// U+10FFFF.
std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // Only the second byte has a narrowed range; every later continuation byte must lie in 80..BF.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return len;
}

Error Reader::error_at(std::string_view what, std::size_t at) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = at < text_.size() ? at - line_start + 1 : text_.size() - line_start;
  Error e;
  e.message = std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
  e.line = line;
  e.column = column;
  return e;
}

// Moves pos_ past whitespace as a side effect and returns the next byte as 0..255, or -1 at the
// end, so callers can switch on it without consuming it.
int Reader::peek_token() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_]);
}

Result<void, Error> Reader::finish() {
  if (peek_token() != -1) return err(error_here("trailing characters"));
  return {};
}

// Dispatches on the first non-space byte; depth rises by one for each nested array or object and
// is handed to read_elements and read_members along with the callback that reads each element or
// member.
Result<Value, Error> Reader::read_value(int depth) {
  switch (peek_token()) {
    case -1:
      return err(error_here("EOF while parsing a value"));
    case '[': {
      Value array = Value::array();
      auto r = read_elements(depth, [&](std::size_t) -> Result<void, Error> {
        auto v = read_value(depth + 1);
        if (!v) return err(std::move(v).error());
        array.push_back(std::move(v).value());
        return {};
      });
      if (!r) return err(std::move(r).error());
      return array;
    }
    case '{': {
      Value object = Value::object();
      auto r = read_members(depth, [&](std::string_view key, std::size_t) -> Result<void, Error> {
        std::string name(key);
        auto v = read_value(depth + 1);
        if (!v) return err(std::move(v).error());
        // A repeated key keeps its last value.
        object[std::move(name)] = std::move(v).value();
        return {};
      });
      if (!r) return err(std::move(r).error());
      return object;
    }
    case '"': {
      auto s = read_string();
      if (!s) return err(std::move(s).error());
      return Value(std::move(s).value());
    }
    // The first byte only picks the word; read_literal then checks every byte, so "tru" at the end
    // fails with EOF and "trux" with expected ident.
    case 't':
    case 'f':
    case 'n': {
      const int c = peek_token();
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      auto r = read_literal(word);
      if (!r) return err(std::move(r).error());
      return c == 'n' ? Value(nullptr) : Value(c == 't');
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      // A number with no fraction or exponent that fits becomes an unsigned or signed integer,
      // anything else a double: 5 is unsigned, -5 signed, and 5.0 and -0 are doubles.
      auto n = read_number();
      if (!n) return err(std::move(n).error());
      switch (n.value().kind) {
        case Number::Kind::Unsigned:
          return Value(n.value().u);
        case Number::Kind::Signed:
          return Value(n.value().i);
        case Number::Kind::Double:
          break;
      }
      return Value(n.value().d);
    }
    default:
      return err(error_here("expected value"));
  }
}

// Compares byte by byte from pos_; the error sits at the first byte that differs, or at the end.
Result<void, Error> Reader::read_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ == text_.size()) return err(error_here("EOF while parsing a value"));
    if (text_[pos_] != c) return err(error_here("expected ident"));
    ++pos_;
  }
  return {};
}

// Reads exactly four hex digits of either case, e.g. "00e9" gives 0xE9, and leaves pos_ after the
// last one; a missing or non-hex digit fails at that byte.
Result<unsigned, Error> Reader::read_hex4() {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ == text_.size()) return err(error_here("EOF while parsing a string"));
    char c = text_[pos_];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return err(error_here("invalid escape"));
    }
    v = v * 16 + d;
    ++pos_;
  }
  return v;
}

// read_string_view answers either with a slice of the text, copied here, or with the decoded copy
// in scratch, which is returned as it is.
Result<std::string, Error> Reader::read_string() {
  std::string scratch;
  auto s = read_string_view(scratch);
  if (!s) return err(std::move(s).error());
  if (in_text(s.value())) return std::string(s.value());
  return scratch;
}

// The common case takes no copy: a string without escapes is answered as a view into the text,
// after its control bytes and UTF-8 are checked. The first backslash switches to decoding, with
// the bytes before it copied into scratch, and the answer then views scratch, valid until scratch
// changes.
Result<std::string_view, Error> Reader::read_string_view(std::string& scratch) {
  advance();  // '"'
  const std::size_t start = pos_;
  while (pos_ < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return text_.substr(start, pos_ - 1 - start);
    }
    if (c == '\\') break;
    if (c < 0x20) return err(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(text_.substr(pos_));
      if (len == 0) return err(error_here("invalid UTF-8 in string"));
      pos_ += len;
    } else {
      ++pos_;
    }
  }
  if (pos_ == text_.size()) return err(error_here("EOF while parsing a string"));
  // An escape: decode from here on.
  scratch.assign(text_.substr(start, pos_ - start));
  auto rest = read_string_rest(scratch);
  if (!rest) return err(std::move(rest).error());
  return std::string_view(scratch);
}

// Decodes the rest of a string whose opening quote has been taken.
Result<void, Error> Reader::read_string_rest(std::string& out) {
  // pos_ is on the byte after the plain prefix (a backslash on the first round); each round copies
  // a run of plain ASCII, then handles one quote, control byte, UTF-8 sequence or escape.
  for (;;) {
    // Copy the plain run in one go.
    std::size_t run = pos_;
    while (run < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ == text_.size()) return err(error_here("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return err(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(text_.substr(pos_));
      if (len == 0) return err(error_here("invalid UTF-8 in string"));
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    // Backslash.
    ++pos_;
    if (pos_ == text_.size()) return err(error_here("EOF while parsing a string"));
    char e = text_[pos_];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Errors about the code point point at the escape's backslash, not at its digits.
        std::size_t escape_start = pos_ - 1;
        ++pos_;
        auto hi = read_hex4();
        if (!hi) return err(std::move(hi).error());
        unsigned cp = hi.value();
        if (cp >= 0xDC00 && cp <= 0xDFFF) return err(error_at("invalid unicode code point", escape_start));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Only a following low surrogate makes a character of it.
          if (text_.substr(pos_, 2) != "\\u") return err(error_at("lone leading surrogate in hex escape", escape_start));
          pos_ += 2;
          auto lo = read_hex4();
          if (!lo) return err(std::move(lo).error());
          if (lo.value() < 0xDC00 || lo.value() > 0xDFFF)
            return err(error_at("lone leading surrogate in hex escape", escape_start));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo.value() - 0xDC00);
        }
        unicode::append_utf8(out, cp);
        continue;  // read_hex4 already moved past the digits
      }
      default:
        return err(error_here("invalid escape"));
    }
    ++pos_;
  }
}

// Checks the JSON number grammar by hand before from_chars converts the accepted bytes: there is
// no leading '+', no leading zero beyond a single 0, digits are required on both sides of '.', and
// digits must follow the exponent sign.
Result<Reader::Number, Error> Reader::read_number() {
  const std::size_t start = pos_;
  auto at = [&](std::size_t i) -> int { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; };
  auto number_error = [&] {
    return at(pos_) == -1 ? error_here("EOF while parsing a value") : error_here("invalid number");
  };
  bool negative = at(pos_) == '-';
  if (negative) ++pos_;
  // Where the significant digits start, for telling overflow from underflow.
  std::int64_t magnitude = 0;
  bool seen_significant = false;
  // A leading 0 stands alone: in "012" the number ends after the 0 and the 1 is left to whatever
  // reads next.
  if (at(pos_) == '0') {
    ++pos_;
  } else if (is_digit(at(pos_))) {
    while (is_digit(at(pos_))) {
      ++pos_;
      ++magnitude;
    }
    seen_significant = true;
  } else {
    return err(number_error());
  }
  bool is_integer = true;
  // magnitude ends as the power of ten of the first significant digit plus one: 123 gives 3, and
  // 0.05 gives -1. So magnitude + exponent > 0 means the value is at least 1, and its range error
  // is a true overflow.
  if (at(pos_) == '.') {
    is_integer = false;
    ++pos_;
    if (!is_digit(at(pos_))) return err(number_error());
    while (is_digit(at(pos_))) {
      if (!seen_significant) {
        if (at(pos_) == '0')
          --magnitude;
        else
          seen_significant = true;
      }
      ++pos_;
    }
  }
  std::int64_t exponent = 0;
  if (at(pos_) == 'e' || at(pos_) == 'E') {
    is_integer = false;
    ++pos_;
    bool exp_negative = false;
    if (at(pos_) == '+' || at(pos_) == '-') {
      exp_negative = at(pos_) == '-';
      ++pos_;
    }
    if (!is_digit(at(pos_))) return err(number_error());
    while (is_digit(at(pos_))) {
      // Once exponent reaches a billion, further digits are consumed but no longer added, so
      // exponent cannot overflow; such an exponent already puts any value far outside a double's
      // range.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (at(pos_) - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;

  // from_chars over the whole number text gives the integer; a value that does not fit, like
  // 18446744073709551616, falls through to a double.
  if (is_integer) {
    if (!negative) {
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc()) return Number{Number::Kind::Unsigned, u};
    } else {
      std::int64_t i = 0;
      // "-0" stays a double so that its sign survives.
      if (std::from_chars(first, last, i).ec == std::errc() && i != 0) return Number{Number::Kind::Signed, 0, i};
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  // Range errors are split by magnitude + exponent: 1e400 gives 1 + 400 > 0 and fails at the
  // number's last byte, while 1e-400 gives 1 - 400 and reads as zero with its sign kept.
  if (r.ec == std::errc::result_out_of_range) {
    // A value too small for a double reads as zero; one too large fails.
    if (seen_significant && magnitude + exponent > 0) return err(error_at("number out of range", pos_ - 1));
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    return err(error_at("invalid number", start));
  }
  return Number{Number::Kind::Double, 0, 0, d};
}

}  // namespace detail

namespace {

// Writes s as a quoted JSON string. When strict, bytes from 0x80 up must form valid UTF-8, and the
// first bad one fails the call with out partly written; otherwise a bad byte is copied through as
// it is.
bool append_escaped(std::string_view s, std::string& out, bool strict) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Everything up to the next byte that needs escaping goes out in one
    // piece; most strings are a single such run.
    std::size_t run_end = i;
    while (run_end < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run_end]);
      if (c >= 0x80) {
        std::size_t len = detail::utf8_sequence_length(s.substr(run_end));
        if (len == 0) {
          if (strict) return false;
          len = 1;
        }
        run_end += len;
      } else if (c < 0x20 || c == '"' || c == '\\') {
        break;
      } else {
        ++run_end;
      }
    }
    out.append(s.data() + i, run_end - i);
    i = run_end;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
    ++i;
  }
  out += '"';
  return true;
}

// 24 bytes hold any 64-bit value: at most 20 digits and a sign.
template <class Int>
void append_integer(Int v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest digits that read back to the same double; whole values below
// 1e16 keep ".0", and magnitudes outside [1e-5, 1e16) use an exponent.
bool append_double(double d, std::string& out) {
  // Worked through: 1.5 is 1.5e+00, digits 15, point 1, giving 1.5; 100 is 1e+02, point 3, giving
  // 100.0; 0.001 has point -2, giving 0.001; 1e-6 has point -5 and 1e16 has point 17, so they go
  // out as 1e-6 and 1e16. NaN and infinities are refused with false.
  if (!std::isfinite(d)) return false;
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // [-]d[.ddd]e[+-]xx
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  if (point >= n && point <= 16) {
    out += digits;
    out.append(point - n, '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    append_integer(point - 1, out);
  }
  return true;
}

Error write_error(std::string message) { return Error{std::move(message), 0, 0}; }

// Writes as it reads. An object's members go straight out while their keys
// come in strictly increasing byte order, which is how most objects arrive;
// the first key out of order (or repeated) marks the object, and at its end
// its members, each already written whole, are put in order from their
// pieces, a repeated key keeping its last value.
class CanonicalWriter {
 public:
  CanonicalWriter(detail::Reader& reader, std::string& out) : reader_(reader), out_(out) {}

  // Copies one value from the reader to out_ without building a Value. Integers and doubles go out
  // as append_integer and append_double write them, as in dump_to. Strings are read into the
  // shared scratch, and objects go through write_object.
  Result<void, Error> write_value(int depth) {
    switch (reader_.peek_token()) {
      case '[': {
        out_ += '[';
        auto r = reader_.read_elements(depth, [&](std::size_t index) {
          if (index > 0) out_ += ',';
          return write_value(depth + 1);
        });
        if (r) out_ += ']';
        return r;
      }
      case '{':
        return write_object(depth);
      case '"': {
        auto s = reader_.read_string_view(state().scratch);
        if (!s) return err(std::move(s).error());
        write_key_or_string(s.value());
        return {};
      }
      case 't':
      case 'f':
      case 'n': {
        const int c = reader_.peek_token();
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        auto r = reader_.read_literal(word);
        if (r) out_ += word;
        return r;
      }
      // At the end, and for any byte that starts no value, control falls through to read_value, so
      // normalize reports the same error and position that parse would.
      case -1:
        break;
      default: {
        const int c = reader_.peek_token();
        if (c != '-' && (c < '0' || c > '9')) break;
        auto n = reader_.read_number();
        if (!n) return err(std::move(n).error());
        using Kind = detail::Reader::Number::Kind;
        switch (n.value().kind) {
          case Kind::Unsigned:
            append_integer(n.value().u, out_);
            return {};
          case Kind::Signed:
            append_integer(n.value().i, out_);
            return {};
          case Kind::Double:
            break;
        }
        // A double read from JSON is always finite.
        append_double(n.value().d, out_);
        return {};
      }
    }
    // Whatever parse reports for what stands here.
    auto v = reader_.read_value(depth);
    if (v) return err(write_error("value cannot be written as JSON"));
    return err(std::move(v).error());
  }

  // The scratch is kept per thread between texts, so that a text costs no
  // allocation of its own once a few have been read; a large one's room is
  // given back.
  struct State {
    // key_at is an offset into the reader's text or into keys, as key_in_text says; [begin, end)
    // covers the member from its key's quote to the end of its value, without the comma.
    struct Member {
      std::size_t key_at, key_len;
      bool key_in_text;  // else in `keys`
      std::size_t begin, end;  // the member's text in the output
    };
    std::vector<Member> members;  // a stack: the open objects' members
    std::string keys;             // decoded keys that had escapes, a stack too
    std::string scratch;
    std::string rebuilt;
    std::vector<std::size_t> order;
    int users = 0;

    // Runs when the outermost write ends: the stacks are emptied, including anything a failed
    // write left, and any buffer grown past 64 KiB is released so one large text does not hold its
    // memory for the thread's lifetime.
    void trim() {
      constexpr std::size_t KEEP = 64 * 1024;
      members.clear();
      keys.clear();
      if (rebuilt.capacity() > KEEP) std::string().swap(rebuilt);
      if (scratch.capacity() > KEEP) std::string().swap(scratch);
      if (keys.capacity() > KEEP) std::string().swap(keys);
      if (members.capacity() > KEEP / sizeof(Member)) std::vector<Member>().swap(members);
      if (order.capacity() > KEEP / sizeof(std::size_t)) std::vector<std::size_t>().swap(order);
    }
  };
  // There is one State per thread, shared by every writer on that thread, so nested objects push
  // onto the same stacks.
  static State& state() {
    thread_local State s;
    return s;
  }

 private:
  // A view that lies in the text had no escapes and passed the control-byte check, so it is copied
  // between quotes as it is; a decoded one is escaped again, non-strict.
  void write_key_or_string(std::string_view s) {
    if (reader_.in_text(s)) {
      // No escapes in the text and no control characters: already written
      // as the escaping rule would write it.
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else {
      append_escaped(s, out_, false);
    }
  }

  std::string_view key_of(const State::Member& m, std::string_view text) const {
    return m.key_in_text ? text.substr(m.key_at, m.key_len) : std::string_view(state().keys).substr(m.key_at, m.key_len);
  }

  // base and keys_base mark where this object's entries begin on the shared stacks, so nested
  // objects push above them and this object pops back to them at its end; on failure the entries
  // stay until trim.
  Result<void, Error> write_object(int depth) {
    State& st = state();
    const std::size_t base = st.members.size();
    const std::size_t keys_base = st.keys.size();
    const std::size_t start = out_.size();
    const std::string_view text = reader_.text();
    // Stays true while each key is strictly greater, bytewise, than the one before; an equal key
    // also clears it, so a repeated key triggers the rebuild that drops the earlier value.
    bool ordered = true;
    out_ += '{';
    auto r = reader_.read_members(depth, [&](std::string_view key, std::size_t) -> Result<void, Error> {
      if (st.members.size() > base) out_ += ',';
      State::Member m{};
      m.begin = out_.size();
      // A decoded key is copied into keys so it stays readable for the later comparisons and the
      // sort.
      m.key_in_text = reader_.in_text(key);
      m.key_len = key.size();
      if (m.key_in_text) {
        m.key_at = static_cast<std::size_t>(key.data() - text.data());
      } else {
        m.key_at = st.keys.size();
        st.keys += key;
      }
      if (ordered && st.members.size() > base && !(key_of(st.members.back(), text) < key_of(m, text)))
        ordered = false;
      write_key_or_string(key);
      out_ += ':';
      auto v = write_value(depth + 1);
      if (!v) return v;
      m.end = out_.size();
      st.members.push_back(m);
      return {};
    });
    if (!r) return r;
    out_ += '}';
    if (!ordered) put_in_order(start, base, text);
    st.members.resize(base);
    st.keys.resize(keys_base);
    return {};
  }

  // Rewrites the object at `start` from its members' pieces, by key, the
  // last of equal keys kept.
  void put_in_order(std::size_t start, std::size_t base, std::string_view text) {
    // Example: {"b":1,"a":2,"b":3} gives members b, a, b; the stable sort orders them a, b:1, b:3,
    // and the first b is skipped because the next key equals it, giving {"a":2,"b":3}.
    State& st = state();
    st.order.clear();
    for (std::size_t i = base; i < st.members.size(); ++i) st.order.push_back(i);
    std::stable_sort(st.order.begin(), st.order.end(), [&](std::size_t a, std::size_t b) {
      return key_of(st.members[a], text) < key_of(st.members[b], text);
    });
    st.rebuilt.clear();
    st.rebuilt += '{';
    for (std::size_t k = 0; k < st.order.size(); ++k) {
      const auto& m = st.members[st.order[k]];
      if (k + 1 < st.order.size() && key_of(st.members[st.order[k + 1]], text) == key_of(m, text)) continue;
      if (st.rebuilt.size() > 1) st.rebuilt += ',';
      st.rebuilt.append(out_, m.begin, m.end - m.begin);
    }
    st.rebuilt += '}';
    // The unordered text is cut back to where the object began and replaced; members of nested
    // objects inside each piece are already in order.
    out_.resize(start);
    out_ += st.rebuilt;
  }

  detail::Reader& reader_;
  std::string& out_;
};

}  // namespace

namespace detail {

Result<void, Error> write_canonical(Reader& reader, int depth, std::string& out) {
  auto& st = CanonicalWriter::state();
  // users counts the active calls on this thread, so trim runs only when the outermost call
  // returns.
  ++st.users;
  CanonicalWriter writer(reader, out);
  auto r = writer.write_value(depth);
  if (--st.users == 0) st.trim();
  return r;
}

}  // namespace detail

// Appends the canonical form of text to out; on any failure, including trailing characters, out is
// cut back to its size on entry, so its earlier content survives unchanged.
Result<void, Error> normalize_to(std::string_view text, std::string& out) {
  const std::size_t size = out.size();
  detail::Reader reader(text);
  auto r = detail::write_canonical(reader, 0, out);
  if (r) r = reader.finish();
  if (!r) out.resize(size);
  return r;
}

Result<std::string, Error> normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto r = normalize_to(text, out);
  if (!r) return err(std::move(r).error());
  return out;
}

// Reads one value at depth 0; anything but whitespace after it fails as trailing characters.
Result<Value, Error> parse(std::string_view text) {
  detail::Reader reader(text);
  auto v = reader.read_value(0);
  if (!v) return v;
  auto end = reader.finish();
  if (!end) return err(std::move(end).error());
  return v;
}

void write_string(std::string_view s, std::string& out) { append_escaped(s, out, false); }

Result<void, Error> dump_string_to(std::string_view s, std::string& out) {
  if (!append_escaped(s, out, true)) return err(write_error("invalid UTF-8 in string"));
  return {};
}

// Writes a Value compactly with no spaces, object members in the Value's own iteration order and
// keys escaped strictly; the first failure ends the write, with out holding what was written so
// far.
Result<void, Error> dump_to(const Value& value, std::string& out) {
  using T = Value::value_t;
  switch (value.type()) {
    case T::null:
      out += "null";
      return {};
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case T::number_integer:
      append_integer(value.get<std::int64_t>(), out);
      return {};
    case T::number_unsigned:
      append_integer(value.get<std::uint64_t>(), out);
      return {};
    case T::number_float:
      if (!append_double(value.get<double>(), out)) return err(write_error("NaN or infinite number cannot be written"));
      return {};
    case T::string:
      return dump_string_to(value.get_ref<const std::string&>(), out);
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        auto r = dump_to(element, out);
        if (!r) return r;
      }
      out += ']';
      return {};
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!append_escaped(it.key(), out, true)) return err(write_error("invalid UTF-8 in string"));
        out += ':';
        auto r = dump_to(it.value(), out);
        if (!r) return r;
      }
      out += '}';
      return {};
    }
    // Binary and discarded values have no JSON form and fail.
    case T::binary:
    case T::discarded:
      break;
  }
  return err(write_error("value cannot be written as JSON"));
}

Result<std::string, Error> dump(const Value& value) {
  std::string out;
  auto r = dump_to(value, out);
  if (!r) return err(std::move(r).error());
  return out;
}

}  // namespace vorn_ipc::json
