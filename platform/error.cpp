/*
 * Builds failure values and adds context to them, keeping kind and detail.
 */
#include "platform/error.h"

#include <cstring>

namespace platform {

Error::Error(std::string message, ErrorKind kind, std::shared_ptr<const ErrorDetail> detail)
    : message_(std::move(message)), kind_(kind), detail_(std::move(detail)) {
  // The kind alone decides whether an Error is a failure, so one built with a message never counts
  // as success.
  if (kind_ == ErrorKind::None) kind_ = ErrorKind::Generic;
}

Error Error::FromErrno(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::move(text));
}

Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += message_;
  return Error(std::move(text), kind_ == ErrorKind::None ? ErrorKind::Generic : kind_, detail_);
}

}  // namespace platform
