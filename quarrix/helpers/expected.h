// A value or the reason it could not be had; never both.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ostrel::quarrix {

// Holds either a value of T or an error of E in one variant; a T converts to the value side, and
// unexpected(reason) yields a wrapper that converts to the error side.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<E> unexpected(E error) {
  return {std::move(error)};
}

template <class T, class E = std::string>
class Expected {
 public:
  // Building by index keeps the two sides apart even when T and E are the same type, as in
  // Expected<std::string>.
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Expected(Unexpected<F> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // value() on an error, like error() on a value, throws std::bad_variant_access from std::get.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace ostrel::quarrix
