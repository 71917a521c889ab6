// Error values returned beside results, and the exception that carries a
// parse failure's exact message.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// What a caller may test an error for. Most errors are Generic: only their
// text matters.
enum class ErrorKind {
  None,
  Generic,
  BreakPointExists,
};

// Extra fields an error can carry for callers that test its kind.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// An error value: empty on success. `if (err)` is true when it reports a
// failure.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic,
                 std::shared_ptr<const ErrorDetail> detail = nullptr);

  // "<what>: <strerror(errnum)>", the way kernel errors are passed on.
  static Error FromErrno(std::string_view what, int errnum);

  explicit operator bool() const { return kind_ != ErrorKind::None; }
  bool Ok() const { return kind_ == ErrorKind::None; }
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }

  // The detail record when it has the type asked for, else null.
  template <class T>
  const T* Detail() const {
    return dynamic_cast<const T*>(detail_.get());
  }

  // A new error whose text is prefix + this error's text; kind and detail
  // are kept.
  Error Wrap(std::string_view prefix) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::None;
  std::shared_ptr<const ErrorDetail> detail_;
};

inline const Error kNoError{};

// A value together with the error of the operation that produced it.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// Malformed input that a parser cannot read. The message is the exact text
// the callers and the scenario programs print.
class ParseFailure : public std::runtime_error {
 public:
  explicit ParseFailure(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace platform
