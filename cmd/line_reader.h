// Reading the commands a person types: line editing and history through
// libedit on a terminal, plain lines otherwise (a script on standard input).
#pragma once

#include <memory>
#include <string>

namespace cli {

class LineReader {
 public:
  enum class Status { Line, Interrupted, End };
  struct Input {
    Status status = Status::End;
    std::string line;
  };

  // Editing when standard input is a terminal.
  static std::unique_ptr<LineReader> Open(const char* program, std::string prompt);
  virtual ~LineReader() = default;

  // The next line without its newline; Interrupted when Ctrl-C abandoned it.
  virtual Input Read() = 0;
  // Whether the reader echoes nothing itself (commands read from a script).
  virtual bool Interactive() const = 0;
};

}  // namespace cli
