// Results that say what went wrong, used across module boundaries. An error carries a kind,
// chosen by what the caller should do next, and the system's own message (the text a user or
// the agent reads). The kind becomes an HTTP status in one place only, where the answer is
// made (http/envelope.h: status_for); nothing below the routes knows about HTTP. An I/O
// failure also carries its cause (the errno text) for the log, never for the answer.
// Plain values; any thread may use them.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kovra {

enum class ErrorKind {
  invalid_input,    // the caller sent something wrong: fix the input
  not_found,        // the thing named does not exist
  conflict,         // exists already, or changed under the caller
  too_large,        // over a size limit
  unauthenticated,  // no user could be resolved
  forbidden,        // the caller may not do this
  unavailable,      // a peer or resource is down: try again later
  io_failure,       // the disk refused (full, permission, read-only): see `cause`
  internal,         // a fault of ours
};

const char* kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;  // the system's own words, safe to show
  std::string cause;    // for the log: errno text, library message; never shown

  static Error invalid(std::string msg) { return {ErrorKind::invalid_input, std::move(msg), {}}; }
  static Error not_found(std::string msg) { return {ErrorKind::not_found, std::move(msg), {}}; }
  static Error conflict(std::string msg) { return {ErrorKind::conflict, std::move(msg), {}}; }
  static Error too_large(std::string msg) { return {ErrorKind::too_large, std::move(msg), {}}; }
  static Error forbidden(std::string msg) { return {ErrorKind::forbidden, std::move(msg), {}}; }
  static Error unavailable(std::string msg, std::string cause = {}) {
    return {ErrorKind::unavailable, std::move(msg), std::move(cause)};
  }
  static Error io(std::string msg, std::string cause = {}) {
    return {ErrorKind::io_failure, std::move(msg), std::move(cause)};
  }
  static Error internal(std::string msg) { return {ErrorKind::internal, std::move(msg), {}}; }

  // "message: cause" when there is a cause; for logs and for routes that show the cause.
  std::string describe() const { return cause.empty() ? message : message + ": " + cause; }
};

// A value or an error. Result<void> (alias Status) carries no value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }
  ErrorKind kind() const { return error().kind; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }
  ErrorKind kind() const { return error().kind; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

inline const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_input: return "invalid_input";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::too_large: return "too_large";
    case ErrorKind::unauthenticated: return "unauthenticated";
    case ErrorKind::forbidden: return "forbidden";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::io_failure: return "io_failure";
    case ErrorKind::internal: return "internal";
  }
  return "internal";
}

}  // namespace kovra
