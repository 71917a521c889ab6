/*
 * Turns what a person types for a place into an address, and an address into file, line and
 * function. Resolve tries the forms in a fixed order, *ADDRESS, LINE, FILE:LINE and last a
 * function name, and the first form that parses decides. Every success goes through At, so the
 * result describes the address chosen and not the text typed.
 */
#include "cmd/location.h"

#include "cmd/args.h"
#include "dwarf/line/line_parser.h"
#include "platform/format.h"

namespace cli {

using platform::Error;

uint64_t AfterPrologue(const line::DebugLineSection* lines, const platform::GoFunc& fn) {
  if (!lines) return fn.Entry;
  for (const line::Row& row : lines->SequenceRows(fn.Entry)) {
    // Both bounds are strict: a row at the entry would change nothing, and one at fn.End lies
    // outside the function. For a function from 0x1000 to 0x1080, a prologue_end row at 0x1011 is
    // returned and one at 0x1080 is passed over.
    if (row.PrologueEnd && row.Address > fn.Entry && row.Address < fn.End) return row.Address;
  }
  return fn.Entry;
}

CodeLocation Locator::At(uint64_t pc) const {
  platform::GoLine l = symbols_.PCToLine(pc);
  return {pc, l.File, l.Line, l.Func ? l.Func->Name : ""};
}

platform::Result<std::string> Locator::ResolveFile(std::string_view name) const {
  if (files_.empty()) files_ = symbols_.Files();
  std::string_view want = name;
  while (want.starts_with("./")) want.remove_prefix(2);
  std::vector<const std::string*> found;
  for (const std::string& f : files_) {
    // An exact match wins at once, even when other paths end in the same name.
    if (f == name) return {f, {}};
    // The size test keeps the index in range, and the slash makes whole path components match:
    // main.go finds /app/main.go but not /app/domain.go.
    if (f.size() > want.size() && f.ends_with(want) && f[f.size() - want.size() - 1] == '/') {
      found.push_back(&f);
    }
  }
  if (found.size() == 1) return {*found[0], {}};
  if (found.empty()) return {"", Error("No source file named " + std::string(name) + ".")};
  std::string list;
  for (size_t i = 0; i < found.size() && i < 5; ++i) list += "\n  " + *found[i];
  if (found.size() > 5) list += "\n  ...";
  return {"", Error("\"" + std::string(name) + "\" matches " + std::to_string(found.size()) +
                    " files; give more of the path:" + list)};
}

platform::Result<CodeLocation> Locator::fileLine(const std::string& file, int64_t line) const {
  // LineToPC gives 0 for a line without code.
  if (uint64_t pc = symbols_.LineToPC(file, line)) return {At(pc), {}};
  // Say where the code nearest below is, so the fix is one retype away.
  for (int64_t next = line + 1; next <= line + 50; ++next) {
    if (symbols_.LineToPC(file, next)) {
      return {{}, Error(platform::Sprintf("Line %d of %s has no code; the next line with code is %d.",
                                          line, file, next))};
    }
  }
  return {{}, Error(platform::Sprintf("Line %d of %s has no code.", line, file))};
}

platform::Result<CodeLocation> Locator::Resolve(std::string_view place,
                                                const std::string& currentFile) const {
  if (place.starts_with("*")) {
    auto addr = ParseAddress(place.substr(1));
    if (!addr) return {{}, Error("Invalid address \"" + std::string(place.substr(1)) + "\".")};
    CodeLocation loc = At(*addr);
    // An address outside the known functions is refused here, so a breakpoint cannot be asked for
    // there.
    if (loc.function.empty()) {
      return {{}, Error(platform::Sprintf("No function contains address %#v.", *addr))};
    }
    return {loc, {}};
  }
  if (auto line = ParseDecimal(place)) {
    if (currentFile.empty()) return {{}, Error("No current source file; use FILE:LINE.")};
    return fileLine(currentFile, *line);
  }
  if (auto fl = ParseFileLine(place)) {
    auto file = ResolveFile(fl->file);
    if (file.err) return {{}, file.err};
    return fileLine(file.value, fl->line);
  }
  const platform::GoFunc* fn = symbols_.LookupFunc(place);
  // Only a name without a dot gets a second try in package main: run becomes main.run.
  if (!fn && place.find('.') == std::string_view::npos) {
    fn = symbols_.LookupFunc("main." + std::string(place));
  }
  if (!fn) return {{}, Error("Function \"" + std::string(place) + "\" not defined.")};
  return {At(AfterPrologue(lines_, *fn)), {}};
}

}  // namespace cli
