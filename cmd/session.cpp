/*
 * Runs the interactive debugger on one target. Run reads lines and hands them to Execute, which
 * finds the command in the table and calls its cmd method; the commands that move the program pass
 * the result to resumed, which reports the new stop. The user's breakpoints are kept here beside
 * those set in the target, so both have to change together. The target's last stop serves as the
 * current place for break, clear, list and where.
 */
#include "cmd/session.h"

#include <algorithm>
#include <cstdio>

#include "cmd/args.h"
#include "cmd/frames.h"
#include "cmd/interrupt.h"
#include "cmd/variables.h"
#include "platform/format.h"

namespace cli {

using platform::Sprintf;

namespace {

constexpr int64_t kListLines = 10;

}  // namespace

// The locator is built from target_, not from the parameter, which has been moved from. Members
// are initialised in declaration order, so target_ has to be declared before locator_.
Session::Session(std::unique_ptr<Target> target)
    : target_(std::move(target)), locator_(*target_->Process().GoSymTable, target_->Process().DebugLine.get()) {
  addCommands();
}

// Fills the command table. Run compares the names next, step, continue and list, and Complete
// compares break, clear and list, so renaming one of them here has to be repeated there.
void Session::addCommands() {
  // The bound function keeps this, so the session must stay at the same address once its commands
  // are added.
  auto bind = [this](Outcome (Session::*fn)(const std::vector<std::string>&)) {
    return [this, fn](const std::vector<std::string>& args) { return (this->*fn)(args); };
  };
  commands_.Add({"break", {"b"}, "FILE:LINE | LINE | FUNCTION | *ADDRESS",
                 "Set a breakpoint at a source line, a function's entry or an address.",
                 bind(&Session::cmdBreak)});
  commands_.Add({"clear", {}, "[N | FILE:LINE | LINE | FUNCTION | *ADDRESS]",
                 "Delete breakpoints: by number, by place, or those of the current line.",
                 bind(&Session::cmdClear)});
  commands_.Add({"breakpoints", {"bl"}, "", "List the breakpoints.", bind(&Session::cmdBreakpoints)});
  commands_.Add({"continue", {"c"}, "", "Run until a breakpoint, the end, or Ctrl-C.",
                 bind(&Session::cmdContinue)});
  commands_.Add({"step", {"si", "stepi"}, "", "Execute one machine instruction.", bind(&Session::cmdStep)});
  commands_.Add({"next", {"n"}, "", "Run to the next source line of this function, over calls.",
                 bind(&Session::cmdNext)});
  commands_.Add({"print", {"p"}, "NAME", "Show a variable's name and type.", bind(&Session::cmdPrint)});
  commands_.Add({"regs", {"registers"}, "", "Show the registers.", bind(&Session::cmdRegs)});
  commands_.Add({"where", {"bt", "backtrace"}, "",
                 "Show where the program stands: function, file and line, and its callers.",
                 bind(&Session::cmdWhere)});
  commands_.Add({"list", {"l"}, "[FILE:LINE | LINE | FUNCTION]",
                 "List source lines around the current line (=> marks it); again to go on.",
                 bind(&Session::cmdList)});
  commands_.Add({"help", {"h"}, "[COMMAND]", "Show the commands, or one command.",
                 bind(&Session::cmdHelp)});
  commands_.Add({"quit", {"q", "exit"}, "",
                 "Leave: a program started here is killed, one attached to runs on.",
                 bind(&Session::cmdQuit)});
}

// Reads and executes until quit, end of input or a termination request. Each way out ends the
// target through cmdQuit.
int Session::Run(LineReader& reader) {
  std::string last;  // an empty line repeats it at a terminal
  for (;;) {
    std::fflush(stdout);
    // A default Input has status End, so a pending termination request leaves the loop without
    // waiting for another line. The second test below catches a request that arrived during Read.
    LineReader::Input in = TerminationRequested() ? LineReader::Input{} : reader.Read();
    if (in.status == LineReader::Status::End || TerminationRequested()) {
      // At a terminal the cursor still stands after the prompt, so what follows needs a new line.
      if (reader.Interactive()) std::fputs("\n", stdout);
      cmdQuit({});
      return kExitOK;
    }
    if (in.status == LineReader::Status::Interrupted) continue;
    std::string line = in.line;
    if (SplitWords(line).empty()) {
      // A blank line in a script does nothing; at a terminal it does so only when there is no
      // command to repeat.
      if (!reader.Interactive() || last.empty()) continue;
      line = last;
    }
    Outcome o = Execute(line);
    if (o == Outcome::Quit) return kExitOK;
    // Only the commands that move on are worth repeating.
    std::vector<std::string> words = SplitWords(line);
    // Looking the word up again turns a short form such as n into the full name compared below.
    auto match = commands_.Find(words[0]);
    const std::string name = match.command ? match.command->name : "";
    last = name == "next" || name == "step" || name == "continue" || name == "list" ? words[0] : "";
  }
}

Outcome Session::Execute(const std::string& line) {
  std::vector<std::string> words = SplitWords(line);
  if (words.empty()) return Outcome::Stay;
  auto match = commands_.Find(words[0]);
  if (!match.command) {
    error(match.error);
    return Outcome::Stay;
  }
  words.erase(words.begin());
  try {
    // A ParseFailure thrown by a command costs only that command; the session and its target go
    // on.
    return match.command->run(words);
  } catch (const platform::ParseFailure& f) {
    error(f.what());
    return Outcome::Stay;
  }
}

// Works out which word the cursor is in, then offers command names for the first word and function
// names for the second word of break, clear or list. Other positions get nothing.
std::vector<std::string> Session::Complete(std::string_view before) const {
  std::vector<std::string> words = SplitWords(before);
  const bool fresh = before.empty() || before.back() == ' ' || before.back() == '\t';
  const std::string typed = fresh || words.empty() ? "" : words.back();
  // Counts the complete words before the cursor. "break main.r" has two words with the last
  // unfinished, giving 1; "break " has one word and a fresh start, also giving 1, with an empty
  // prefix that matches every function.
  const size_t position = words.size() - (fresh || words.empty() ? 0 : 1);
  if (position == 0) return commands_.NamesStartingWith(typed);
  auto match = commands_.Find(words[0]);
  if (position != 1 || !match.command ||
      (match.command->name != "break" && match.command->name != "clear" && match.command->name != "list")) {
    return {};
  }
  std::vector<std::string> names;
  for (const platform::GoFunc& f : target_->Process().GoSymTable->Funcs()) {
    if (f.Name.starts_with(typed)) names.push_back(f.Name);
  }
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void Session::error(const std::string& message) {
  // stdout is buffered, so it is emptied first to keep earlier output ahead of the message when
  // both go to the same terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

bool Session::needProcess() {
  if (target_->Alive()) return true;
  error("The program is not being run.");
  return false;
}

std::string Session::describe(uint64_t pc, bool withPC) const {
  CodeLocation loc = locator_.At(pc);
  std::string where = loc.function.empty() ? "??" : loc.function + "()";
  if (!loc.file.empty() && loc.line > 0) where += Sprintf(" at %s:%d", loc.file, loc.line);
  return withPC ? Sprintf("%#v in %s", pc, where) : where;
}

void Session::printSourceLine(const std::string& file, int64_t line) {
  if (file.empty() || line <= 0) return;
  auto lines = sources_.Lines(file);
  // Missing source is no error here: the stop has already been described, and the line is simply
  // not shown.
  if (lines.err || line > static_cast<int64_t>(lines.value->size())) return;
  std::printf("%s", FormatListing(*lines.value, line, line, line).c_str());
}

// Prints why the program stopped, then the place and its source line. An ended process has no
// place, so those two cases return early.
void Session::ReportStop(const Stop& s, bool withPC) {
  const pid_t pid = target_->Pid();
  switch (s.kind) {
    case Stop::Kind::Exited:
      std::printf("Process %d exited with status %d.\n", pid, s.status);
      return;
    case Stop::Kind::Killed:
      std::printf("Process %d was killed by %s.\n", pid, SignalName(s.signal));
      return;
    case Stop::Kind::Breakpoint: {
      int id = 0;
      for (const UserBreakpoint& b : breakpoints_) {
        // id stays 0 when the stop address is not among the user's breakpoints, and then no number
        // is printed.
        if (b.addr == s.pc) id = b.id;
      }
      if (id) std::printf("Breakpoint %d, ", id);
      break;
    }
    case Stop::Kind::Interrupted:
      std::printf("Program interrupted.\n");
      // An interrupt can land in the middle of a line, so the address is shown whatever the caller
      // asked for.
      withPC = true;
      break;
    case Stop::Kind::Signal:
      std::printf("Program stopped by %s.\n", SignalName(s.signal));
      withPC = true;
      break;
    case Stop::Kind::Step:
      break;
  }
  std::printf("%s\n", describe(s.pc, withPC).c_str());
  CodeLocation loc = locator_.At(s.pc);
  printSourceLine(loc.file, loc.line);
  // Forgetting the listing position makes the next bare list start around the new stop.
  listFile_.clear();
}

// Common end of the commands that move the program. The result can hold an error and a stop
// together: if the process ended, only the end is reported; otherwise the error is printed first,
// and the stop follows if it has an address.
void Session::resumed(const platform::Result<Stop>& r, bool withPC) {
  const bool ended = r.value.kind == Stop::Kind::Exited || r.value.kind == Stop::Kind::Killed;
  if (r.err && !ended) error(r.err.Message());
  if (ended || !r.err || r.value.pc != 0) ReportStop(r.value, withPC);
  // The breakpoints went with the process, so the list must not outlive it.
  if (!target_->Alive()) breakpoints_.clear();
}

Outcome Session::cmdBreak(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    error("usage: break FILE:LINE | LINE | FUNCTION | *ADDRESS");
    return Outcome::Stay;
  }
  if (!needProcess()) return Outcome::Stay;
  // The file of the last stop is the current file for a bare LINE.
  auto loc = locator_.Resolve(args[0], locator_.At(target_->LastStop().pc).file);
  if (loc.err) {
    error(loc.err.Message());
    return Outcome::Stay;
  }
  for (const UserBreakpoint& b : breakpoints_) {
    // Duplicates are found by address, so a function name and a FILE:LINE that resolve to the same
    // instruction count as one breakpoint.
    if (b.addr == loc.value.pc) {
      error(Sprintf("Breakpoint %d is already at %s:%d.", b.id, b.file, b.line));
      return Outcome::Stay;
    }
  }
  auto bp = target_->Break(loc.value.pc);
  if (bp.err) {
    error(bp.err.Message());
    return Outcome::Stay;
  }
  // Recorded only after the target has accepted the breakpoint, so a failure uses up no number and
  // leaves no entry.
  UserBreakpoint b{nextId_++, loc.value.pc, loc.value.file, loc.value.line, loc.value.function};
  breakpoints_.push_back(b);
  // The finished text is passed as an argument to %s, so a percent sign in a path is not read as a
  // format.
  std::printf("%s\n", Sprintf("Breakpoint %d at %#v: %s() %s:%d", b.id, b.addr, b.function, b.file,
                              b.line).c_str());
  return Outcome::Stay;
}

// Returns copies of the breakpoints that the arguments name, or those on the current line when
// there are none. An argument that matches nothing is reported and the rest are still handled.
std::vector<Session::UserBreakpoint> Session::selectBreakpoints(const std::vector<std::string>& args) {
  std::vector<UserBreakpoint> chosen;
  if (args.empty()) {
    CodeLocation here = locator_.At(target_->LastStop().pc);
    for (const UserBreakpoint& b : breakpoints_) {
      if (b.file == here.file && b.line == here.line) chosen.push_back(b);
    }
    if (chosen.empty()) error("No breakpoint at the current line.");
    return chosen;
  }
  for (const std::string& arg : args) {
    size_t before = chosen.size();
    if (auto id = ParseDecimal(arg); id && arg.find(':') == std::string::npos) {
      for (const UserBreakpoint& b : breakpoints_) {
        if (b.id == *id) chosen.push_back(b);
      }
      if (chosen.size() == before) error(Sprintf("No breakpoint number %d.", *id));
      continue;
    }
    auto loc = locator_.Resolve(arg, locator_.At(target_->LastStop().pc).file);
    if (loc.err) {
      error(loc.err.Message());
      continue;
    }
    for (const UserBreakpoint& b : breakpoints_) {
      // Either test is enough: one source line can have code at several addresses, so a breakpoint
      // set by *ADDRESS is also found by its line.
      if (b.addr == loc.value.pc || (b.file == loc.value.file && b.line == loc.value.line)) {
        chosen.push_back(b);
      }
    }
    if (chosen.size() == before) error("No breakpoint at " + arg + ".");
  }
  return chosen;
}

Outcome Session::cmdClear(const std::vector<std::string>& args) {
  if (!needProcess()) return Outcome::Stay;
  // The loop runs over copies, so erasing from breakpoints_ inside it does not disturb it.
  for (const UserBreakpoint& b : selectBreakpoints(args)) {
    if (platform::Error err = target_->Clear(b.addr)) {
      error(err.Message());
      // A breakpoint the target could not remove stays in the list, since it may still be set.
      continue;
    }
    std::erase_if(breakpoints_, [&](const UserBreakpoint& x) { return x.id == b.id; });
    std::printf("%s\n", Sprintf("Deleted breakpoint %d at %s:%d", b.id, b.file, b.line).c_str());
  }
  return Outcome::Stay;
}

Outcome Session::cmdBreakpoints(const std::vector<std::string>&) {
  if (breakpoints_.empty()) {
    std::printf("No breakpoints.\n");
    return Outcome::Stay;
  }
  for (const UserBreakpoint& b : breakpoints_) {
    std::printf("%-3d %s\n", b.id,
                Sprintf("%#v %s() %s:%d", b.addr, b.function, b.file, b.line).c_str());
  }
  return Outcome::Stay;
}

Outcome Session::cmdContinue(const std::vector<std::string>&) {
  if (!needProcess()) return Outcome::Stay;
  std::printf("Continuing.\n");
  // Continue returns only at the next stop, so without the flush the word could stay in the buffer
  // while the program runs.
  std::fflush(stdout);
  resumed(target_->Continue(), false);
  return Outcome::Stay;
}

Outcome Session::cmdStep(const std::vector<std::string>&) {
  if (!needProcess()) return Outcome::Stay;
  // Several instructions can share a source line, so the address is what shows that a step moved.
  resumed(target_->StepInstruction(), true);
  return Outcome::Stay;
}

Outcome Session::cmdNext(const std::vector<std::string>&) {
  if (!needProcess()) return Outcome::Stay;
  resumed(target_->Next(), false);
  return Outcome::Stay;
}

Outcome Session::cmdPrint(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    error("usage: print NAME");
    return Outcome::Stay;
  }
  // There is no check for a live process here, unlike in regs, so print is not refused after the
  // program has ended.
  auto v = LookUpVariable(target_->Process(), args[0]);
  if (v.err) {
    error(v.err.Message());
    return Outcome::Stay;
  }
  std::printf("%s\n", FormatVariable(v.value).c_str());
  return Outcome::Stay;
}

Outcome Session::cmdRegs(const std::vector<std::string>&) {
  if (!needProcess()) return Outcome::Stay;
  auto regs = target_->Process().Registers();
  if (regs.err) {
    error(regs.err.Message());
    return Outcome::Stay;
  }
  const proctl::RegisterSet& r = *regs.value;
  const std::pair<const char*, uint64_t> all[] = {
      {"rax", r.rax}, {"rbx", r.rbx}, {"rcx", r.rcx}, {"rdx", r.rdx}, {"rsi", r.rsi},
      {"rdi", r.rdi}, {"rbp", r.rbp}, {"rsp", r.rsp}, {"r8", r.r8}, {"r9", r.r9},
      {"r10", r.r10}, {"r11", r.r11}, {"r12", r.r12}, {"r13", r.r13}, {"r14", r.r14},
      {"r15", r.r15}, {"rip", r.rip}, {"eflags", r.eflags}, {"cs", r.cs}, {"ss", r.ss},
      {"ds", r.ds}, {"es", r.es}, {"fs", r.fs}, {"gs", r.gs}, {"fs_base", r.fs_base},
      {"gs_base", r.gs_base}, {"orig_rax", r.orig_rax}};
  for (const auto& [name, value] : all) {
    std::string extra;
    if (std::string_view(name) == "rip") {
      if (const platform::GoFunc* f = target_->Process().GoSymTable->PCToFunc(value)) {
        // The offset is printed in decimal: with rip at 0x1011 in a function that starts at
        // 0x1000, it is +17.
        extra = Sprintf(" <%s+%d>", f->Name, value - f->Entry);
      }
      // The core leaves rip past the trap byte; the next resume rewinds it.
      const Stop& s = target_->LastStop();
      if (s.kind == Stop::Kind::Breakpoint && value == s.pc + 1) {
        extra += Sprintf(" (just after the breakpoint at %#v)", s.pc);
      }
    }
    std::printf("%-9s%s%s\n", name, platform::GoHex(value).c_str(), extra.c_str());
  }
  return Outcome::Stay;
}

Outcome Session::cmdWhere(const std::vector<std::string>&) {
  if (!needProcess()) return Outcome::Stay;
  auto sp = target_->SP();
  if (sp.err) {
    error(sp.err.Message());
    return Outcome::Stay;
  }
  // The walk starts at the address of the last stop and not at rip, which after a breakpoint
  // stands one byte further on.
  std::vector<StackFrame> frames = Backtrace(target_->Process(), target_->LastStop().pc, sp.value, 64);
  for (size_t i = 0; i < frames.size(); ++i) {
    // A caller's line is that of its call, just before the return address.
    uint64_t at = i == 0 ? frames[i].pc : frames[i].pc - 1;
    CodeLocation loc = locator_.At(at);
    std::string where = loc.function.empty() ? "??" : loc.function + "()";
    if (!loc.file.empty() && loc.line > 0) where += Sprintf(" at %s:%d", loc.file, loc.line);
    // The address printed is the return address itself, while the line comes from the byte before
    // it: 0x2005 is shown, but 0x2004 is looked up.
    std::printf("#%-2zu %s in %s\n", i, Sprintf("%#v", frames[i].pc).c_str(), where.c_str());
  }
  return Outcome::Stay;
}

// Chooses a file and first line from the argument, from where the last listing ended, or from the
// current place, in that order. FILE:LINE and LINE do not go through Resolve, which would refuse a
// line without code.
Outcome Session::cmdList(const std::vector<std::string>& args) {
  CodeLocation here = locator_.At(target_->LastStop().pc);
  if (args.size() > 1) {
    error("usage: list [FILE:LINE | LINE | FUNCTION]");
    return Outcome::Stay;
  }
  std::string file;
  int64_t first = 0;
  if (!args.empty()) {
    auto fl = ParseFileLine(args[0]);
    auto line = ParseDecimal(args[0]);
    if (fl) {
      auto f = locator_.ResolveFile(fl->file);
      if (f.err) {
        error(f.err.Message());
        return Outcome::Stay;
      }
      file = f.value;
      first = fl->line - kListLines / 2;
    } else if (line) {
      file = here.file;
      first = *line - kListLines / 2;
    } else {
      auto loc = locator_.Resolve(args[0], here.file);
      if (loc.err) {
        error(loc.err.Message());
        return Outcome::Stay;
      }
      file = loc.value.file;
      first = loc.value.line - kListLines / 2;
    }
  } else if (!listFile_.empty()) {
    file = listFile_;
    first = listNext_;
  } else {
    file = here.file;
    first = here.line - kListLines / 2;
  }
  if (file.empty()) {
    error("No source file for the current location.");
    return Outcome::Stay;
  }
  auto lines = sources_.Lines(file);
  if (lines.err) {
    error(lines.err.Message());
    return Outcome::Stay;
  }
  if (first < 1) first = 1;
  const int64_t total = static_cast<int64_t>(lines.value->size());
  // Repeating list ends here. In a file of 25 lines a listing from 21 leaves 31 as the next line,
  // which is past the end; the position is not changed, so another bare list says the same.
  if (first > total) {
    error(Sprintf("Line %d is past the end of %s (%d lines).", first, file, total));
    return Outcome::Stay;
  }
  // Line numbers start at 1, so 0 marks nothing when another file is listed.
  const int64_t marked = file == here.file ? here.line : 0;
  std::printf("%s", FormatListing(*lines.value, first, first + kListLines - 1, marked).c_str());
  // Saved only once a listing has been printed, so a mistyped place does not lose the old
  // position.
  listFile_ = file;
  listNext_ = first + kListLines;
  return Outcome::Stay;
}

Outcome Session::cmdHelp(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::printf("%s", commands_.Help().c_str());
    return Outcome::Stay;
  }
  // The same lookup as in Execute, so a short form such as b works here too.
  auto match = commands_.Find(args[0]);
  if (!match.command) {
    error(match.error);
    return Outcome::Stay;
  }
  std::printf("%s", CommandTable::HelpFor(*match.command).c_str());
  return Outcome::Stay;
}

Outcome Session::cmdQuit(const std::vector<std::string>&) {
  // Both values are read before End, because the message tells what happened to a process that was
  // still alive until then. If it had already ended, nothing is printed.
  const pid_t pid = target_->Pid();
  const bool alive = target_->Alive();
  target_->End();
  if (alive) {
    std::printf(target_->Launched() ? "Killed process %d.\n" : "Detached from process %d.\n", pid);
  }
  return Outcome::Quit;
}

}  // namespace cli
