/// \file qb::Expected: a value or the reason there is none, shaped like C++23 std::expected so that
/// moving to the standard type later is a rename.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace qb {

template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;

template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Expected>>>
  Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  template <typename G>
  Expected(Unexpected<G> error)  // NOLINT
      : state_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return check(), std::get<0>(state_); }
  const T& value() const& { return check(), std::get<0>(state_); }
  T&& value() && { return check(), std::move(std::get<0>(state_)); }
  // The same check as value(): a failure read as a value stops the process here, with the
  // failure still on the stack, instead of escaping as an exception no caller expects.
  T& operator*() & { return check(), std::get<0>(state_); }
  const T& operator*() const& { return check(), std::get<0>(state_); }
  T&& operator*() && { return check(), std::move(std::get<0>(state_)); }
  T* operator->() { return check(), &std::get<0>(state_); }
  const T* operator->() const { return check(), &std::get<0>(state_); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::move(std::get<1>(state_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check() const {
    if (!has_value()) std::abort();  // reading the value of a failure is a bug
  }
  std::variant<T, E> state_;
};

/// An outcome without a value: success, or an error.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <typename G>
  Expected(Unexpected<G> error) : error_(std::move(error).error()), failed_(true) {}  // NOLINT
  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace qb
