// The subcommands that inspect an executable without running it: lines,
// pc, frame, funcs, var. Each takes the words after its name and returns the
// exit status.
#pragma once

#include <string>
#include <vector>

namespace cli {

int RunLines(const std::vector<std::string>& args);
int RunPC(const std::vector<std::string>& args);
int RunFrame(const std::vector<std::string>& args);
int RunFuncs(const std::vector<std::string>& args);
int RunVar(const std::vector<std::string>& args);

}  // namespace cli
