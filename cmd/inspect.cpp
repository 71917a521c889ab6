/*
 * Answers questions about a Go executable from its symbol table, frame section and debug
 * information. The commands share one path: check the argument count, open the file with
 * OpenGoExecutable, look something up and print it to standard output. Failures return early
 * through ReportUsage for a badly formed command or ReportError for a failed lookup. RunLines is
 * the exception, as it carries on after a bad word.
 */
#include "cmd/inspect.h"

#include <re2/re2.h>

#include <cstdio>
#include <iostream>

#include "cmd/args.h"
#include "cmd/frames.h"
#include "cmd/location.h"
#include "cmd/program.h"
#include "cmd/variables.h"
#include "dwarf/frame/frame_parser.h"
#include "platform/format.h"

namespace cli {

using platform::Sprintf;

namespace {

// "0x47b1c0 /src/a.go:17 main.f"; ?? for what the table does not know.
std::string describePC(const platform::GoSymbolTable& symbols, uint64_t pc) {
  platform::GoLine l = symbols.PCToLine(pc);
  // An empty file name or a line of zero or less counts as unknown, so a half-known position is
  // never printed.
  std::string where = l.File.empty() || l.Line <= 0 ? "??:0" : Sprintf("%s:%d", l.File, l.Line);
  return Sprintf("%#v %s %s", pc, where, l.Func ? l.Func->Name : "??");
}

}  // namespace

int RunLines(const std::vector<std::string>& args) {
  const char* synopsis = "lines EXE [PC...]";
  if (args.empty()) return ReportUsage("lines needs an executable", synopsis);
  auto exe = OpenGoExecutable(args[0]);
  if (exe.err) return ReportError(exe.err.Message());
  int status = kExitOK;
  auto one = [&](const std::string& word) {
    auto pc = ParseAddress(word);
    if (!pc) {
      // A bad word does not stop the words after it. Nothing sets status back to kExitOK, so one
      // bad PC among many still decides the exit status.
      status = ReportError("not a PC: \"" + word + "\"");
      return;
    }
    std::printf("%s\n", describePC(*exe.value.symbols, *pc).c_str());
  };
  if (args.size() > 1) {
    for (size_t i = 1; i < args.size(); ++i) one(args[i]);
    return status;
  }
  // One answer per PC read, flushed per line so that a pipe can converse.
  std::string line;
  while (std::getline(std::cin, line)) {
    for (const std::string& word : SplitWords(line)) one(word);
    std::fflush(stdout);
  }
  return status;
}

int RunPC(const std::vector<std::string>& args) {
  const char* synopsis = "pc EXE FILE:LINE";
  if (args.size() != 2) return ReportUsage("pc needs an executable and a location", synopsis);
  auto exe = OpenGoExecutable(args[0]);
  if (exe.err) return ReportError(exe.err.Message());
  Locator locator(*exe.value.symbols);
  // A word with a colon must parse as FILE:LINE or it is a usage error. A word without one goes on
  // to Resolve, which decides whether it names a location.
  if (!ParseFileLine(args[1]) && args[1].find(':') != std::string::npos) {
    return ReportUsage("not a FILE:LINE: \"" + args[1] + "\"", synopsis);
  }
  auto loc = locator.Resolve(args[1], "");
  if (loc.err) return ReportError(loc.err.Message());
  std::printf("%s\n", platform::GoHex(loc.value.pc).c_str());
  return kExitOK;
}

int RunFrame(const std::vector<std::string>& args) {
  const char* synopsis = "frame EXE PC";
  if (args.size() != 2) return ReportUsage("frame needs an executable and a PC", synopsis);
  auto pc = ParseAddress(args[1]);
  if (!pc) return ReportUsage("not a PC: \"" + args[1] + "\"", synopsis);
  auto exe = OpenGoExecutable(args[0]);
  if (exe.err) return ReportError(exe.err.Message());
  auto bytes = exe.value.elf->SectionData(".debug_frame");
  if (bytes.err) return ReportError(bytes.err.Message());
  // Parsing, lookup and description all sit inside the try, so a ParseFailure from any of them
  // becomes an ordinary error that names the executable and the section.
  try {
    frame::FrameDescriptionEntries entries = frame::Parse(bytes.value);
    auto fde = entries.FDEForPC(*pc);
    if (fde.err) return ReportError(fde.err.Message());
    std::printf("%s\n", describePC(*exe.value.symbols, *pc).c_str());
    // The text from DescribeFrame already ends in a newline, so the format adds none.
    std::printf("%s", DescribeFrame(*fde.value, *pc).c_str());
  } catch (const platform::ParseFailure& f) {
    return ReportError(args[0] + ": .debug_frame: " + f.what());
  }
  return kExitOK;
}

int RunFuncs(const std::vector<std::string>& args) {
  const char* synopsis = "funcs EXE [REGEXP]";
  if (args.empty() || args.size() > 2) return ReportUsage("", synopsis);
  RE2 re(args.size() == 2 ? args[1] : "");
  // The pattern is checked before the executable is opened, so a bad one is reported without
  // reading the file.
  if (!re.ok()) return ReportUsage("bad regular expression: " + re.error(), synopsis);
  auto exe = OpenGoExecutable(args[0]);
  if (exe.err) return ReportError(exe.err.Message());
  for (const platform::GoFunc& f : exe.value.symbols->Funcs()) {
    // The match is unanchored: "main" also finds "domain.f", while "^main" does not.
    if (RE2::PartialMatch(f.Name, re)) {
      std::printf("%s %s %s\n", platform::GoHex(f.Entry).c_str(), platform::GoHex(f.End).c_str(),
                  f.Name.c_str());
    }
  }
  return kExitOK;
}

int RunVar(const std::vector<std::string>& args) {
  const char* synopsis = "var EXE NAME";
  if (args.size() != 2) return ReportUsage("var needs an executable and a name", synopsis);
  auto exe = OpenGoExecutable(args[0]);
  if (exe.err) return ReportError(exe.err.Message());
  // This check needs the ELF file while exe still holds it, so it has to come before the move into
  // image below.
  if (platform::Error err = CheckDebugInfo(*exe.value.elf)) return ReportError(err.Message());
  // The lookup reads only the executable: a record with no process behind it.
  proctl::DebuggedProcess image(0);
  image.Executable = std::move(exe.value.elf);
  // The lookup finds the ELF file through image.Executable, so that field must be set first.
  auto v = LookUpVariable(image, args[1]);
  if (v.err) return ReportError(v.err.Message());
  std::printf("%s\n", FormatVariable(v.value).c_str());
  return kExitOK;
}

}  // namespace cli
