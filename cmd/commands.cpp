/*
 * Resolves typed words against the command table and formats its help. Find and NamesStartingWith
 * compare words with the entries in the order they were added, and both help forms share synopsis
 * for the command's heading.
 */
#include "cmd/commands.h"

namespace cli {

// Exact names and aliases are tried before prefixes, so an alias c wins even when several names
// begin with c. The returned pointer refers into commands_, and a later Add may invalidate it.
CommandTable::Match CommandTable::Find(std::string_view word) const {
  for (const Command& c : commands_) {
    if (c.name == word) return {&c, ""};
    for (const std::string& a : c.aliases) {
      if (a == word) return {&c, ""};
    }
  }
  std::vector<const Command*> found;
  for (const Command& c : commands_) {
    // Only full names count here; an alias must be typed whole.
    if (c.name.starts_with(word)) found.push_back(&c);
  }
  if (found.size() == 1) return {found[0], ""};
  if (found.empty()) {
    return {nullptr, "Undefined command: \"" + std::string(word) + "\". Try \"help\"."};
  }
  std::string names;
  for (const Command* c : found) names += (names.empty() ? "" : ", ") + c->name;
  return {nullptr, "Ambiguous command \"" + std::string(word) + "\": " + names + "."};
}

std::vector<std::string> CommandTable::NamesStartingWith(std::string_view prefix) const {
  std::vector<std::string> names;
  for (const Command& c : commands_) {
    if (c.name.starts_with(prefix)) names.push_back(c.name);
  }
  return names;
}

namespace {

// "break, b FILE:LINE | FUNCTION"
std::string synopsis(const Command& c) {
  std::string head = c.name;
  for (const std::string& a : c.aliases) head += ", " + a;
  if (!c.args.empty()) head += " " + c.args;
  return head;
}

}  // namespace

std::string CommandTable::HelpFor(const Command& c) {
  return synopsis(c) + "\n    " + c.summary + "\n";
}

std::string CommandTable::Help() const {
  std::string out;
  for (const Command& c : commands_) {
    constexpr size_t kColumn = 30;
    std::string head = synopsis(c);
    // Pads a short heading to column 30: 12 characters get 18 spaces. One of 30 or more puts the
    // summary on the next line, at the same column.
    head += head.size() < kColumn ? std::string(kColumn - head.size(), ' ') : "\n" + std::string(kColumn, ' ');
    out += head + c.summary + "\n";
  }
  out += "Commands may be shortened to any unique prefix. \"help COMMAND\" for one command.\n";
  return out;
}

}  // namespace cli
