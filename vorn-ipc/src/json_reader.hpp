// The strict JSON reader behind json::parse, exposed inside the library so
// that the message reader can walk a top-level object key by key (it must
// see a repeated key, which a parsed Value has already folded away).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn_ipc/json.hpp"

namespace vorn_ipc::json::detail {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips JSON whitespace and returns the next byte without taking it, or
  // -1 at the end of the text.
  int peek_token();
  // Takes the byte that peek_token returned.
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }
  std::string_view text() const { return text_; }

  // Reads one value whose containers sit at nesting level `depth` + 1 and
  // deeper.
  Result<Value, Error> read_value(int depth);
  // Reads a string token, the opening quote included.
  Result<std::string, Error> read_string();
  // As read_string, without a copy where it can: a string without escapes
  // is seen in the text itself; one with escapes is decoded into `scratch`.
  // The view lasts as long as the text and `scratch` do.
  Result<std::string_view, Error> read_string_view(std::string& scratch);
  // Whether `s` lies in the text (rather than in some scratch).
  bool in_text(std::string_view s) const {
    auto at = reinterpret_cast<std::uintptr_t>(s.data());
    auto begin = reinterpret_cast<std::uintptr_t>(text_.data());
    return at >= begin && at <= begin + text_.size();
  }

  // A number token as parse takes it: integers that fit 64 bits stay
  // integers ("-0" does not, so that its sign survives).
  struct Number {
    enum class Kind { Unsigned, Signed, Double } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };
  Result<Number, Error> read_number();
  // Takes the literal `word` (true, false, null).
  Result<void, Error> read_literal(std::string_view word);
  // Fails unless only whitespace remains.
  Result<void, Error> finish();

  // Walks the array whose '[' is next, opened at nesting level `depth` + 1.
  // `on_element(index)` reads each element with read_value(depth + 1).
  template <class OnElement>
  Result<void, Error> read_elements(int depth, OnElement&& on_element);
  // Walks the object whose '{' is next, opened at nesting level `depth` + 1.
  // `on_member(key, key_pos)` reads each value with read_value(depth + 1);
  // `key` (a string_view) lasts only for that call.
  template <class OnMember>
  Result<void, Error> read_members(int depth, OnMember&& on_member);

  // A failure at the byte at `at` (or at the end when `at` is the size).
  Error error_at(std::string_view what, std::size_t at) const;
  Error error_here(std::string_view what) const { return error_at(what, pos_); }

 private:
  Result<void, Error> read_string_rest(std::string& out);
  Result<unsigned, Error> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
};

template <class OnElement>
Result<void, Error> Reader::read_elements(int depth, OnElement&& on_element) {
  if (depth + 1 > MAX_DEPTH) return err(error_here("recursion limit exceeded"));
  advance();  // '['
  if (peek_token() == ']') {
    advance();
    return {};
  }
  for (std::size_t index = 0;; ++index) {
    if (peek_token() == -1) return err(error_here("EOF while parsing a list"));
    auto r = on_element(index);
    if (!r) return r;
    int c = peek_token();
    if (c == ']') {
      advance();
      return {};
    }
    if (c == -1) return err(error_here("EOF while parsing a list"));
    if (c != ',') return err(error_here("expected `,` or `]`"));
    advance();
    if (peek_token() == ']') return err(error_here("trailing comma"));
  }
}

template <class OnMember>
Result<void, Error> Reader::read_members(int depth, OnMember&& on_member) {
  if (depth + 1 > MAX_DEPTH) return err(error_here("recursion limit exceeded"));
  advance();  // '{'
  std::string key_scratch;
  if (peek_token() == '}') {
    advance();
    return {};
  }
  for (;;) {
    int c = peek_token();
    if (c == -1) return err(error_here("EOF while parsing an object"));
    if (c != '"') return err(error_here("key must be a string"));
    std::size_t key_pos = pos_;
    auto key = read_string_view(key_scratch);
    if (!key) return err(std::move(key).error());
    c = peek_token();
    if (c == -1) return err(error_here("EOF while parsing an object"));
    if (c != ':') return err(error_here("expected `:`"));
    advance();
    auto r = on_member(key.value(), key_pos);
    if (!r) return r;
    c = peek_token();
    if (c == '}') {
      advance();
      return {};
    }
    if (c == -1) return err(error_here("EOF while parsing an object"));
    if (c != ',') return err(error_here("expected `,` or `}`"));
    advance();
    if (peek_token() == '}') return err(error_here("trailing comma"));
  }
}

// Reads one value as read_value(depth) does and appends what dump would
// write of it, without building it; on failure `out` keeps a partial text.
Result<void, Error> write_canonical(Reader& reader, int depth, std::string& out);

// Length of the valid UTF-8 sequence at the start of `s`, 0 when invalid.
std::size_t utf8_sequence_length(std::string_view s);

}  // namespace vorn_ipc::json::detail
