// vantor: a command-line debugger for Go programs, on the core libraries.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/args.h"
#include "cmd/inspect.h"
#include "cmd/interrupt.h"
#include "cmd/line_reader.h"
#include "cmd/session.h"
#include "cmd/target.h"

namespace {

// Takes over a target that is already stopped, reports that stop and runs the session until it
// ends. The reference t stays good after the move below, because only the pointer changes hands
// and session keeps the object.
int debug(platform::Result<std::unique_ptr<cli::Target>> target) {
  if (target.err) return cli::ReportError(target.err.Message());
  cli::Target& t = *target.value;
  if (t.Launched()) {
    std::printf("Started process %d, stopped at main.main.\n", t.Pid());
  } else {
    std::printf("Attached to process %d.\n", t.Pid());
  }
  cli::Session session(std::move(target.value));
  // A launched program is known to stand at main.main; one attached to can be stopped anywhere, so
  // its address is shown too.
  session.ReportStop(t.LastStop(), !t.Launched());
  // The completer holds a reference to session, so the reader has to be destroyed first, which
  // declaring it second ensures.
  auto reader = cli::LineReader::Open("vantor", "(vantor) ",
                                      [&session](std::string_view before) { return session.Complete(before); });
  return session.Run(*reader);
}

// Picks the command and returns the exit status. Help that was asked for goes to stdout with
// success; usage shown for a missing or unknown command goes to stderr.
int run(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    std::fputs(cli::UsageText().c_str(), stderr);
    return cli::kExitUsage;
  }
  const std::string& command = argv[0];
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (command == "help" || command == "-h" || command == "--help") {
    std::fputs(cli::UsageText().c_str(), stdout);
    return cli::kExitOK;
  }
  if (command == "lines") return cli::RunLines(args);
  if (command == "pc") return cli::RunPC(args);
  if (command == "frame") return cli::RunFrame(args);
  if (command == "funcs") return cli::RunFuncs(args);
  if (command == "var") return cli::RunVar(args);
  if (command == "exec") {
    if (args.empty()) return cli::ReportUsage("exec needs a program", "exec PROGRAM [ARGS...]");
    cli::InstallInterruptHandler();
    return debug(cli::Target::Exec(args[0], std::vector<std::string>(args.begin() + 1, args.end())));
  }
  if (command == "attach") {
    if (args.size() != 1) return cli::ReportUsage("attach needs one pid", "attach PID");
    auto pid = cli::ParseDecimal(args[0]);
    // The upper bound keeps the number within a 32-bit pid.
    if (!pid || *pid <= 0 || *pid > INT32_MAX) {
      return cli::ReportUsage("not a process id: \"" + args[0] + "\"", "attach PID");
    }
    cli::InstallInterruptHandler();
    return debug(cli::Target::Attach(*pid));
  }
  std::fprintf(stderr, "vantor: unknown command \"%s\"\n\n%s", command.c_str(), cli::UsageText().c_str());
  return cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Only character handling follows the user's locale; number formatting stays that of the C
  // locale.
  std::setlocale(LC_CTYPE, "");
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const platform::ParseFailure& f) {
    // A parse failure that no command caught ends the program with a message.
    return cli::ReportError(f.what());
  }
}
