// The interactive session: the prompt, the commands people type, and the
// reports of where the program stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/line_reader.h"
#include "cmd/location.h"
#include "cmd/source.h"
#include "cmd/target.h"

namespace cli {

class Session {
 public:
  explicit Session(std::unique_ptr<Target> target);

  // Reads and runs commands until quit or the end of the input; returns the
  // exit status.
  int Run(LineReader& reader);

  // Runs one typed line.
  Outcome Execute(const std::string& line);

  // Tab completion: command names first, then function names after the
  // commands that take a place.
  std::vector<std::string> Complete(std::string_view before) const;

  // Where the program stands, as after a stop (used once at the start).
  void ReportStop(const Stop& stop, bool withPC);

 private:
  struct UserBreakpoint {
    int id = 0;
    uint64_t addr = 0;
    std::string file;
    int64_t line = 0;
    std::string function;
  };

  void addCommands();
  Outcome cmdBreak(const std::vector<std::string>& args);
  Outcome cmdClear(const std::vector<std::string>& args);
  Outcome cmdBreakpoints(const std::vector<std::string>& args);
  Outcome cmdContinue(const std::vector<std::string>& args);
  Outcome cmdStep(const std::vector<std::string>& args);
  Outcome cmdNext(const std::vector<std::string>& args);
  Outcome cmdPrint(const std::vector<std::string>& args);
  Outcome cmdRegs(const std::vector<std::string>& args);
  Outcome cmdWhere(const std::vector<std::string>& args);
  Outcome cmdList(const std::vector<std::string>& args);
  Outcome cmdHelp(const std::vector<std::string>& args);
  Outcome cmdQuit(const std::vector<std::string>& args);

  // Runs a resume and reports its stop.
  void resumed(const platform::Result<Stop>& r, bool withPC);
  // "main.f() at /src/a.go:12", with "0x... in " in front when withPC.
  std::string describe(uint64_t pc, bool withPC) const;
  void printSourceLine(const std::string& file, int64_t line);
  bool needProcess();
  void error(const std::string& message);
  // The breakpoints the arguments name; all of the current line when none.
  std::vector<UserBreakpoint> selectBreakpoints(const std::vector<std::string>& args);

  std::unique_ptr<Target> target_;
  Locator locator_;
  SourceFiles sources_;
  CommandTable commands_;
  std::vector<UserBreakpoint> breakpoints_;
  int nextId_ = 1;
  // Where a bare `list` goes on.
  std::string listFile_;
  int64_t listNext_ = 0;
};

}  // namespace cli
