// Message formatting with the verbs the system's messages use:
//   %s  a text as it is (numbers print in decimal, errors as their text)
//   %d  a number in decimal
//   %x  a number in lower-case hexadecimal without prefix
//   %#v an unsigned number as 0x<hex>, a signed one in decimal, a text
//       quoted, a byte list as []byte{0x.., ...}
//   %v  the plain text of any operand
//   %%  a percent sign
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform {

using Bytes = std::vector<uint8_t>;

// One operand of a formatted message.
class FormatArg {
 public:
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<int64_t>(v);
    } else {
      value_ = static_cast<uint64_t>(v);
    }
  }
  FormatArg(bool v) : value_(v) {}                          // NOLINT
  FormatArg(std::string_view v) : value_(std::string(v)) {} // NOLINT
  FormatArg(const std::string& v) : value_(v) {}            // NOLINT
  FormatArg(const char* v) : value_(std::string(v)) {}      // NOLINT
  FormatArg(const Error& e) : value_(e.Message()) {}        // NOLINT
  FormatArg(std::span<const uint8_t> v) : value_(Bytes(v.begin(), v.end())) {}  // NOLINT
  FormatArg(const Bytes& v) : value_(v) {}                  // NOLINT

  // The text of this operand under one verb ('s', 'd', 'x', 'v', or '#' for %#v).
  std::string Render(char verb) const;

 private:
  std::variant<int64_t, uint64_t, bool, std::string, Bytes> value_;
};

std::string FormatList(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return FormatList(format, std::span<const FormatArg>(list, sizeof...(A)));
}

// The plain texts of the operands joined with single blanks.
std::string JoinList(std::span<const FormatArg> args);

template <class... A>
std::string Join(const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return JoinList(std::span<const FormatArg>(list, sizeof...(A)));
}

// "0x" and the lower-case hex digits of v without leading zeros (0 -> 0x0).
std::string GoHex(uint64_t v);

// The literal []byte{0x.., ...} of a byte list.
std::string GoBytes(std::span<const uint8_t> v);

}  // namespace platform
