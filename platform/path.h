// Paths as the scenario programs form them.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// The absolute form of path: joined to the working directory and cleaned
// (lexically; links are not followed). Fails only when the working directory
// cannot be read.
[[nodiscard]] Result<std::string> AbsolutePath(const std::string& path);

}  // namespace platform
