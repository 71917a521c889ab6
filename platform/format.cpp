/*
 * Renders message operands as text and fills them into format strings. FormatList scans the format
 * and hands each operand to Render with a one-letter verb; JoinList does the same with 'v' and
 * blanks between. Bad formats do not fail: the problem shows up in the output text.
 */
#include "platform/format.h"

#include <cstdio>

namespace platform {
namespace {

std::string hexDigits(uint64_t v) {
  // Sixteen digits for a full 64-bit value, plus the terminator.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  // Unsigned bytes keep values from 0x80 up out of the control-character test, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string GoHex(uint64_t v) { return "0x" + hexDigits(v); }

std::string GoBytes(std::span<const uint8_t> v) {
  std::string out = "[]byte{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += GoHex(v[i]);
  }
  out += "}";
  return out;
}

std::string FormatArg::Render(char verb) const {
  if (const auto* s = std::get_if<int64_t>(&value_)) {
    if (verb == 'x') {
      // The sign is printed apart from the magnitude, so -255 gives -ff. Negating in unsigned
      // arithmetic also works for the smallest int64_t, whose magnitude has no signed form.
      return *s < 0 ? "-" + hexDigits(0 - static_cast<uint64_t>(*s)) : hexDigits(static_cast<uint64_t>(*s));
    }
    return std::to_string(*s);
  }
  if (const auto* u = std::get_if<uint64_t>(&value_)) {
    if (verb == 'x') return hexDigits(*u);
    if (verb == '#') return GoHex(*u);
    return std::to_string(*u);
  }
  if (const auto* b = std::get_if<bool>(&value_)) return *b ? "true" : "false";
  if (const auto* t = std::get_if<std::string>(&value_)) {
    if (verb == '#') return quote(*t);
    if (verb == 'x') {
      std::string out;
      for (unsigned char c : *t) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
      }
      return out;
    }
    return *t;
  }
  // The other four alternatives have returned by now, so the value must be a byte list.
  const auto& bytes = std::get<Bytes>(value_);
  if (verb == '#') return GoBytes(bytes);
  if (verb == 'x') {
    std::string out;
    for (uint8_t c : bytes) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", c);
      out += buf;
    }
    return out;
  }
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += " ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string FormatList(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // %#v is passed on as the single verb '#'. A '#' without the v falls to the next branch and is
    // printed literally, using up no operand.
    if (verb == '#' && i + 1 < format.size() && format[i + 1] == 'v') {
      ++i;
    } else if (verb != 's' && verb != 'd' && verb != 'x' && verb != 'v') {
      out += '%';
      out += verb;
      continue;
    }
    // Too few operands leave a mark: "%d %d" with only 5 gives "5 %!d(MISSING)". Surplus operands
    // are ignored.
    if (next >= args.size()) {
      out += "%!";
      out += verb == '#' ? 'v' : verb;
      out += "(MISSING)";
      continue;
    }
    out += args[next++].Render(verb);
  }
  return out;
}

std::string JoinList(std::span<const FormatArg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i].Render('v');
  }
  return out;
}

}  // namespace platform
