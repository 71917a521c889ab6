// Reading the commands a person types: line editing and history through
// libedit on a terminal, plain lines otherwise (a script on standard input).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

class LineReader {
 public:
  enum class Status { Line, Interrupted, End };
  struct Input {
    Status status = Status::End;
    std::string line;
  };

  // The words that can stand where the last word of `before` (the line up
  // to the cursor) begins with what it holds so far.
  using Completer = std::function<std::vector<std::string>(std::string_view before)>;

  // Editing when standard input is a terminal; Tab completes with complete.
  static std::unique_ptr<LineReader> Open(const char* program, std::string prompt,
                                          Completer complete = nullptr);
  virtual ~LineReader() = default;

  // The next line without its newline; Interrupted when Ctrl-C abandoned it.
  virtual Input Read() = 0;
  // Whether the reader echoes nothing itself (commands read from a script).
  virtual bool Interactive() const = 0;
};

}  // namespace cli
