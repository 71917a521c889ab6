// The section loader and the header scenario of line-scenarios.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "dwarf/line/line_parser.h"
#include "dwarf/line/line_scenarios.h"
#include "platform/elf_file.h"
#include "platform/path.h"

namespace line {

namespace {

using platform::scenario::ScenarioContext;

// Does not return normally: if Fatal hands back control, or ctx is null, the throw still leaves.
// Callers therefore use a result's value right after this check, with no else branch.
void fail(ScenarioContext* ctx, const platform::Error& err) {
  if (ctx) ctx->Fatal(err);
  throw std::runtime_error(err.Message());
}

// One unit as readelf's raw dump of .debug_line shows it.
struct RawUnit {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t prologueLength = 0;
  std::vector<std::string> dirs;
  std::vector<std::string> files;  // names as stored
};

// The result views the characters of the argument, so it is valid only as long as they are.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The last tab-separated column of a table line of the dump.
std::string lastColumn(std::string_view line) {
  // A file row such as "1", "0", "0", "0", "main.go" separated by tabs yields "main.go". A line
  // without a tab is taken whole.
  auto tab = line.rfind('\t');
  return std::string(trim(line.substr(tab == std::string_view::npos ? 0 : tab + 1)));
}

// The value after "<key>:" on a line of the dump, or nothing.
bool field(std::string_view line, std::string_view key, uint64_t& out) {
  line = trim(line);
  // The key must start the line, so "Length" does not match "Prologue Length:". The comparison of
  // the key comes first because it proves the line is at least key.size() long; otherwise the
  // second substr could throw.
  if (line.substr(0, key.size()) != key || line.substr(key.size(), 1) != ":") return false;
  std::string v(trim(line.substr(key.size() + 1)));
  // Base 0 lets the prefix choose the radix, so both "0x1f" and "31" give 31. Text with no leading
  // number makes stoull throw.
  out = std::stoull(v, nullptr, 0);
  return true;
}

// An independent reading of the unit headers: readelf's raw dump, which
// lists each unit's offset, lengths, directory table and file table.
platform::Result<std::vector<RawUnit>> readelfUnits(const std::string& path) {
  std::string cmd = "readelf --debug-dump=rawline '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {{}, platform::Error::FromErrno("popen readelf", errno)};
  std::vector<RawUnit> units;
  // Remembers which table the following lines belong to, since the rows themselves do not say.
  enum { None, Dirs, Files } table = None;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) {
    std::string_view line = buf;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    uint64_t v = 0;
    if (field(line, "Offset", v)) {
      // An Offset line opens a new unit, and the lines after it fill that unit until the next
      // Offset line.
      units.emplace_back().offset = v;
      table = None;
      continue;
    }
    // Headings printed before the first unit are skipped here; back() on an empty vector would be
    // undefined.
    if (units.empty()) continue;
    RawUnit& u = units.back();
    if (field(line, "Length", v)) {
      u.length = v;
    } else if (field(line, "Prologue Length", v)) {
      u.prologueLength = v;
    } else if (line.starts_with(" The Directory Table (")) {
      table = Dirs;
    } else if (line.starts_with(" The File Name Table (")) {
      table = Files;
    } else if (trim(line).empty()) {
      table = None;
    } else if (table == Dirs) {
      u.dirs.push_back(lastColumn(line));
    } else if (table == Files && !trim(line).starts_with("Entry")) {
      u.files.push_back(lastColumn(line));
    }
  }
  int status = pclose(p);
  // popen succeeds even when the shell cannot find readelf, so that case shows up only in the exit
  // status.
  if (status != 0 || units.empty()) return {{}, platform::Error("readelf could not dump .debug_line of " + path)};
  return {std::move(units), {}};
}

std::string baseName(const std::string& p) { return std::filesystem::path(p).filename().string(); }

bool hasFile(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

}  // namespace

std::vector<uint8_t> grabDebugLineSection(const std::string& fp, ScenarioContext* ctx) {
  auto abs = platform::AbsolutePath(fp);
  if (abs.err) fail(ctx, abs.err);
  auto exe = platform::ElfFile::Open(abs.value);
  if (exe.err) fail(ctx, exe.err);
  auto data = exe.value->SectionData(".debug_line");
  if (data.err) fail(ctx, data.err);
  return std::move(data.value);
}

void TestDebugLinePrologueParser(ScenarioContext& ctx) {
  auto data = grabDebugLineSection(kFixture, &ctx);
  auto sec = DebugLineSection::ParseAll(std::move(data));

  // The unit of the fixture's own package: the one whose file table names
  // its source.
  const std::string source = testfile + ".go";
  const std::string sourceName = baseName(source);
  // Both pointers refer to objects held by sec, which must stay alive until the last check.
  const DebugLineInfo* dbl = nullptr;
  const FileEntry* entry = nullptr;
  for (const auto& u : sec->Units()) {
    for (const auto& f : u->FileNames)
      if (f->Name == sourceName) {
        dbl = u.get();
        entry = f.get();
        break;
      }
    // The inner break leaves only the file loop; this one keeps the first matching unit.
    if (dbl) break;
  }
  // The code below dereferences dbl, so it relies on Fatal not returning.
  if (!dbl) ctx.Fatal("No unit names", sourceName);

  auto oracle = readelfUnits(testfile);
  if (oracle.err) ctx.Fatal(oracle.err);
  const RawUnit* raw = nullptr;
  for (const auto& u : oracle.value)
    if (hasFile(u.files, sourceName)) {
      raw = &u;
      break;
    }
  if (!raw) ctx.Fatal("readelf shows no unit that names", sourceName);
  // Both searches stop at the first unit naming the source. Equal offsets show that they picked
  // the same unit, which makes the comparisons below meaningful.
  if (raw->offset != dbl->Offset) ctx.Fatal("Unit offset not parsed correctly", dbl->Offset);

  const DebugLinePrologue& p = *dbl->Prologue;
  if (p.Length != raw->length) ctx.Fatal("Length was not parsed correctly", p.Length);
  // The lengths are compared with readelf's output, while the version and the opcode parameters
  // are fixed expectations for this fixture. A line base of -4 with a range of 10 lets one special
  // opcode move the line by -4 to 5.
  if (p.Version != 2) ctx.Fatal("Version not parsed correctly", p.Version);
  if (p.PrologueLength != raw->prologueLength) ctx.Fatal("Prologue Length not parsed correctly", p.PrologueLength);
  if (p.MinInstrLength != 1) ctx.Fatal("Minimun Instruction Length not parsed correctly", p.MinInstrLength);
  if (p.InitialIsStmt != 1) ctx.Fatal("Initial value of 'is_stmt' not parsed correctly", p.InitialIsStmt);
  if (p.LineBase != -4) ctx.Fatal("Line base not parsed correctly", p.LineBase);
  if (p.LineRange != 10) ctx.Fatal("Line Range not parsed correctly", p.LineRange);
  if (p.OpcodeBase != 11) ctx.Fatal("Opcode Base not parsed correctly", p.OpcodeBase);

  // Entry i is the operand count of standard opcode i + 1. An opcode base of 11 means opcodes 1 to
  // 10, hence ten entries.
  const std::vector<uint8_t> lengths = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0};
  for (size_t i = 0; i < p.StdOpLengths.size(); ++i)
    if (i >= lengths.size() || p.StdOpLengths[i] != lengths[i])
      ctx.Fatal("Length not parsed correctly", p.StdOpLengths[i]);

  if (dbl->IncludeDirs != raw->dirs) ctx.Fatal("Include dirs not parsed correctly");
  // Equal sizes must be established before the loop indexes FileNames by positions of raw->files.
  if (dbl->FileNames.size() != raw->files.size()) ctx.Fatal("Filenames not parsed correctly", dbl->FileNames.size());
  for (size_t i = 0; i < raw->files.size(); ++i)
    if (dbl->FileNames[i]->Name != raw->files[i]) ctx.Fatal("Filenames not parsed correctly", dbl->FileNames[i]->Name);
  // Name was matched without its directory; this checks the joined Path against the absolute
  // source path.
  if (entry->Path != source) ctx.Fatal("First entry not parsed correctly");
}

}  // namespace line
