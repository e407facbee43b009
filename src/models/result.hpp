#pragma once

#include <string>
#include <utility>
#include <variant>

namespace bm {

template <class T>
class Result;
using Status = Result<void>;

// An error text for the user; every fallible operation yields its value or one of these.
struct Error {
  std::string text;
};

inline Error make_error(std::string text) {
  return Error{std::move(text)};
}

// The value of a fallible operation, or its error text.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  // A failed step's error handed on as it is (`if (!s) return s;`). A status without an error
  // has no value to give and becomes an internal error.
  Result(const Status& failed);

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  // Success, or this result's error, for a caller that hands the error on without the value.
  Status status() const;

 private:
  std::variant<T, Error> v_;
};

// An operation without a value: success, or an error text.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), error_(std::move(error.text)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

template <class T>
Result<T>::Result(const Status& failed)
    : v_(std::in_place_index<1>,
         Error{failed.ok() ? "internal error: a step succeeded without a value" : failed.error()}) {
}

template <class T>
Status Result<T>::status() const {
  if (ok())
    return {};
  return Error{error()};
}

}  // namespace bm
