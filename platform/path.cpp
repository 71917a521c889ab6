/*
 * Makes a path absolute with std::filesystem, using the error_code form so that failure comes back
 * as a Result.
 */
#include "platform/path.h"

#include <filesystem>

namespace platform {

Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return {"", Error::FromErrno("abs " + path, ec.value())};
  return {abs.lexically_normal().string(), Error()};
}

}  // namespace platform
