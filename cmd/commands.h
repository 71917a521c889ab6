// The command table of the interactive prompt: names, short forms, help,
// and finding the command a typed word means.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Outcome { Stay, Quit };

struct Command {
  std::string name;
  std::vector<std::string> aliases;  // short forms: "b", "c", ...
  std::string args;                  // argument synopsis for help, "" when none
  std::string summary;               // one line for help
  std::function<Outcome(const std::vector<std::string>& args)> run;
};

class CommandTable {
 public:
  void Add(Command c) { commands_.push_back(std::move(c)); }

  struct Match {
    const Command* command = nullptr;  // null when `error` says why
    std::string error;
  };
  // A full name or a short form, else a prefix of exactly one name.
  Match Find(std::string_view word) const;

  // The full names that begin with prefix.
  std::vector<std::string> NamesStartingWith(std::string_view prefix) const;

  // Every command with its short forms and summary.
  std::string Help() const;
  // One command's synopsis and summary.
  static std::string HelpFor(const Command& c);

 private:
  std::vector<Command> commands_;
};

}  // namespace cli
