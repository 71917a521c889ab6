#include "cmd/line_reader.h"

#include <histedit.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwchar>

#include "cmd/interrupt.h"

namespace cli {
namespace {

// Lines from a script or a pipe, read with read(2) so that Ctrl-C at a
// terminal without editing abandons the line instead of ending the input.
class PlainReader : public LineReader {
 public:
  explicit PlainReader(std::string prompt) : prompt_(std::move(prompt)) {}

  Input Read() override {
    TakeInterrupt();  // a Ctrl-C from before the prompt is spent
    if (isatty(STDIN_FILENO)) {
      std::fputs(prompt_.c_str(), stdout);
      std::fflush(stdout);
    }
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        if (WaitForInput(STDIN_FILENO) < 0) {
          TakeInterrupt();
          if (!TerminationRequested()) std::fputs("^C\n", stdout);
          return {Status::Interrupted, ""};
        }
        ssize_t n = ::read(STDIN_FILENO, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line.empty() ? Input{Status::End, ""} : Input{Status::Line, line};
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      char c = buf_[pos_++];
      if (c == '\n') return {Status::Line, line};
      line.push_back(c);
    }
  }
  bool Interactive() const override { return false; }

 private:
  std::string prompt_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

class EditReader : public LineReader {
 public:
  EditReader(const char* program, std::string prompt, Completer complete)
      : prompt_(std::move(prompt)), complete_(std::move(complete)) {
    el_ = el_init(program, stdin, stdout, stderr);
    history_ = history_init();
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, 1000);
    history(history_, &ev, H_SETUNIQUE, 1);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_PROMPT, &EditReader::promptOf);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, history_);
    el_set(el_, EL_GETCFN, &EditReader::readChar);
    // The wide call keeps these pointers; the narrow one copies and leaks them.
    el_wset(el_, EL_ADDFN, L"vantor-complete", L"complete a command or a name", &EditReader::completeWord);
    el_set(el_, EL_BIND, "^I", "vantor-complete", nullptr);
    el_source(el_, nullptr);  // the user's ~/.editrc, when there is one
  }
  ~EditReader() override {
    el_end(el_);
    history_end(history_);
  }

  Input Read() override {
    TakeInterrupt();  // a Ctrl-C from before the prompt is spent
    int count = 0;
    const char* text = el_gets(el_, &count);
    // Only a read that Ctrl-C broke abandons the line; one that came back
    // whole is the person's.
    if ((text == nullptr || count < 0) && TakeInterrupt()) {
      if (!TerminationRequested()) std::fputs("^C\n", stdout);
      std::fflush(stdout);
      el_reset(el_);
      return {Status::Interrupted, ""};
    }
    if (text == nullptr || count <= 0) return {Status::End, ""};
    std::string line(text, static_cast<size_t>(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) {
      HistEvent ev;
      history(history_, &ev, H_ENTER, line.c_str());
    }
    return {Status::Line, line};
  }
  bool Interactive() const override { return true; }

 private:
  static char* promptOf(EditLine* el) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return const_cast<char*>(static_cast<EditReader*>(self)->prompt_.c_str());
  }

  // One character from standard input. A read that Ctrl-C interrupted fails,
  // so el_gets returns and the line is abandoned.
  static int readChar(EditLine*, wchar_t* out) {
    std::mbstate_t state{};
    for (;;) {
      if (WaitForInput(STDIN_FILENO) < 0) return -1;
      char c;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      size_t r = std::mbrtowc(out, &c, 1, &state);
      if (r == static_cast<size_t>(-2)) continue;  // more bytes of one character
      if (r == static_cast<size_t>(-1)) {          // not in the locale's encoding
        state = {};
        *out = static_cast<unsigned char>(c);
      }
      return 1;
    }
  }

  // Tab: the word's one completion, or the longest part all of them share;
  // when that adds nothing, the choices are listed.
  static unsigned char completeWord(EditLine* el, int) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    auto* self = static_cast<EditReader*>(data);
    const LineInfo* li = el_line(el);
    std::string_view before(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
    if (!self->complete_) return CC_ERROR;
    std::vector<std::string> choices = self->complete_(before);
    if (choices.empty()) return CC_ERROR;
    const size_t start = before.find_last_of(" \t") == std::string_view::npos ? 0 : before.find_last_of(" \t") + 1;
    const std::string_view typed = before.substr(start);
    std::string common = choices[0];
    for (const std::string& c : choices) {
      size_t n = 0;
      while (n < common.size() && n < c.size() && common[n] == c[n]) ++n;
      common.resize(n);
    }
    if (choices.size() == 1) common += ' ';
    if (common.size() > typed.size()) {
      el_insertstr(el, common.substr(typed.size()).c_str());
      return CC_REFRESH;
    }
    std::fputs("\n", stdout);
    for (size_t i = 0; i < choices.size() && i < 100; ++i) std::printf("%s\n", choices[i].c_str());
    if (choices.size() > 100) std::printf("... %zu more\n", choices.size() - 100);
    return CC_REDISPLAY;
  }

  std::string prompt_;
  Completer complete_;
  EditLine* el_ = nullptr;
  History* history_ = nullptr;
};

}  // namespace

std::unique_ptr<LineReader> LineReader::Open(const char* program, std::string prompt,
                                             Completer complete) {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    return std::make_unique<EditReader>(program, std::move(prompt), std::move(complete));
  }
  return std::make_unique<PlainReader>(std::move(prompt));
}

}  // namespace cli
