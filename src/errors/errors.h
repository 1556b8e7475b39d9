// Error values: every fallible operation returns Result<T> (tl::expected)
// carrying an Error whose text is exactly what users and peers see.
// Thread-safety: Error is an immutable value; copies share their causes.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace zorvel {

class Error;

// What kind of failure, for the few callers that must tell them apart.
// kNotRun: a request that never reached the other side's handlers (it was
// refused, could not be sent, or was left unread), so it may be sent again.
enum class ErrorKind { kGeneric, kTimeout, kNotFound, kNotRun };

// The system's structured error. Only its text crosses the IPC.
struct ZORVELError {
  std::string Code;
  std::string Message;
  std::string Suggest;
  std::shared_ptr<const Error> Cause;

  // Message alone, or "message\n\nSuggestion: suggest".
  std::string Text() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric)
      : text_(std::move(text)), kind_(kind) {}
  Error(ZORVELError z);  // NOLINT(google-explicit-constructor): a ZORVELError is an error

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const;

  // "context: <this error's text>", keeping this error as the cause.
  Error Wrap(std::string_view context) const;
  // The wrapped cause, or nullptr.
  const Error* Unwrap() const { return cause_.get(); }
  // The first ZORVELError along the chain of causes, or nullptr.
  const ZORVELError* AsZORVEL() const;
  bool IsTimeout() const { return Kind() == ErrorKind::kTimeout; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ZORVELError> zorvel_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Errorf("failed to listen") style helpers read best at call sites:
//   return Fail(err.Wrap("failed to listen"));
inline Error Wrapf(const Error& cause, std::string_view context) { return cause.Wrap(context); }

constexpr std::string_view kCodeServerNotFound = "SERVER_NOT_FOUND";

// The not-found error for a server name, with its suggestion.
Error ServerNotFound(std::string_view name);

}  // namespace zorvel

// ZV_TRY(expr): return the error of a failed Status/Result expression.
#define ZV_TRY(expr)                                                         \
  do {                                                                       \
    auto&& zv_try_r_ = (expr);                                               \
    if (!zv_try_r_) return ::tl::unexpected<::zorvel::Error>(zv_try_r_.error()); \
  } while (0)

#define ZV_CONCAT_INNER_(a, b) a##b
#define ZV_CONCAT_(a, b) ZV_CONCAT_INNER_(a, b)
// ZV_ASSIGN_OR_RETURN(auto x, expr): bind the value or return the error.
#define ZV_ASSIGN_OR_RETURN(lhs, expr) \
  ZV_ASSIGN_OR_RETURN_IMPL_(ZV_CONCAT_(zv_r_, __LINE__), lhs, expr)
#define ZV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                     \
  if (!tmp) return ::tl::unexpected<::zorvel::Error>(std::move(tmp.error())); \
  lhs = std::move(*tmp)
