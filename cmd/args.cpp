/*
 * Holds the usage text, the error printers and the parsers for typed words. The printers write to
 * standard error and return the exit status, so a caller can report and return in one statement.
 * The number parsers accept a word only when all of it is consumed and the value fits, and give
 * nullopt otherwise. ParseFileLine relies on ParseDecimal for its line part.
 */
#include "cmd/args.h"

#include <charconv>
#include <cstdio>

namespace cli {

std::string UsageText() {
  return "usage: vantor COMMAND [ARGUMENTS]\n"
         "\n"
         "Debug a Go program:\n"
         "  vantor exec PROGRAM [ARGS...]   start PROGRAM, stopped before main.main runs\n"
         "  vantor attach PID               attach to a running Go program\n"
         "Then type commands at the (vantor) prompt; \"help\" lists them.\n"
         "\n"
         "Inspect a Go executable (no process):\n"
         "  vantor lines EXE [PC...]        file:line and function of each PC\n"
         "                                  (PCs from standard input when none is given)\n"
         "  vantor pc EXE FILE:LINE         first code address of a source line\n"
         "  vantor frame EXE PC             CFA rule and return-address offset at PC\n"
         "  vantor funcs EXE [REGEXP]       functions whose name matches REGEXP (RE2)\n"
         "  vantor var EXE NAME             a variable's name and type\n"
         "\n"
         "PCs are hexadecimal, with or without 0x. FILE may be a path or its last\n"
         "components (testnextprog.go). Exit status: 0 success, 1 error, 2 usage.\n";
}

int ReportError(const std::string& message) {
  std::fprintf(stderr, "vantor: %s\n", message.c_str());
  return kExitError;
}

int ReportUsage(const std::string& message, const std::string& synopsis) {
  // An empty message prints the synopsis alone.
  if (!message.empty()) std::fprintf(stderr, "vantor: %s\n", message.c_str());
  std::fprintf(stderr, "usage: vantor %s\n", synopsis.c_str());
  return kExitUsage;
}

std::optional<uint64_t> ParseAddress(std::string_view text) {
  // from_chars does not accept a 0x prefix in base 16, so it is removed first. Only one is: 0x0x10
  // then stops at the second x and is refused.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  // Catches a bare 0x as well as an empty word.
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  // Fails on a value above 64 bits, and on trailing text such as the z in 40z.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  // from_chars would read a minus sign for a signed type, so -5 has to be refused here.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' ||
                               line[i] == '\r')) {
      ++i;
    }
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n' &&
           line[i] != '\r') {
      ++i;
    }
    // Blanks at the end of the line leave start equal to i, and no empty word is added. Quotes
    // have no special meaning: "a b" makes two words.
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

std::optional<FileLine> ParseFileLine(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto line = ParseDecimal(text.substr(colon + 1));
  if (!line) return std::nullopt;
  return FileLine{std::string(text.substr(0, colon)), *line};
}

}  // namespace cli
