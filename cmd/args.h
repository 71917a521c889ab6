// Command-line words: the usage text, exit codes, and the parsers of the
// numbers and locations people type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

// The text `vantor help` and a usage error print.
std::string UsageText();

// Prints "vantor: " and the message on standard error; returns kExitError.
int ReportError(const std::string& message);
// Prints the message and the subcommand's synopsis; returns kExitUsage.
int ReportUsage(const std::string& message, const std::string& synopsis);

// A code address: hexadecimal, with or without a 0x prefix.
std::optional<uint64_t> ParseAddress(std::string_view text);

// A decimal number that fits the type; no sign, no blanks.
std::optional<int64_t> ParseDecimal(std::string_view text);

// Splits a typed line into blank-separated words.
std::vector<std::string> SplitWords(std::string_view line);

// "FILE:LINE" split at its last colon; nullopt unless the part after the
// colon is a line number.
struct FileLine {
  std::string file;
  int64_t line = 0;
};
std::optional<FileLine> ParseFileLine(std::string_view text);

}  // namespace cli
