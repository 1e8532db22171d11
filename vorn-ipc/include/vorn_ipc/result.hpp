// A value or an error: how expected failures travel through the client.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

namespace vorn_ipc {

// Wraps an error so that Result's constructors can tell it from a value, even when T and E are the
// same type.
template <class E>
struct Err {
  E error;
};
// The decay turns an argument such as a string literal into a pointer type, and Result's
// constructor then converts it to E.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // The variant's index 0 holds the value and index 1 the error; in_place_index keeps them apart
  // even when T and E are the same type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // On an error, std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  T* operator->() { return &value(); }
  T& operator*() { return value(); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class E2>
  Result(Err<E2> e) : e_(std::move(e.error)) {}

  // An empty optional means success; call error() only when ok() is false.
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace vorn_ipc
