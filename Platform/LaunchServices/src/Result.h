// The outcome of a step of the login-items layer: a value, or the failure that
// stopped it, said as one line with the path and the system's reason.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tw::ls {

struct Failure {
  std::string message;
};

// "<what> <path>: <strerror(error)>".
Failure systemFailure(const std::string& what, const std::string& path, int error);

template <typename T>
class Result {
 public:
  Result(T value) : m_value(std::move(value)) {}  // NOLINT: a value is a success
  Result(Failure failure) : m_failure(std::move(failure.message)) {}  // NOLINT: as is a failure
  explicit operator bool() const noexcept { return m_value.has_value(); }
  T& operator*() & { return *m_value; }
  const T& operator*() const& { return *m_value; }
  T* operator->() { return &*m_value; }
  const T* operator->() const { return &*m_value; }
  // What stopped the step; empty on success.
  const std::string& failure() const noexcept { return m_failure; }

 private:
  std::optional<T> m_value;
  std::string m_failure;
};

// The outcome of a step that makes no value.
using Status = Result<std::monostate>;
inline Status succeeded() { return std::monostate{}; }

}  // namespace tw::ls
