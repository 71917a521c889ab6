// A byte sequence with a read cursor: the input of every DWARF reader.
//
// A buffer built over existing bytes reads them in place; what Next() and
// Remaining() hand out are views, not copies. Writing (after Reset() or not)
// puts bytes into storage of the buffer's own and never into the bytes the
// buffer was built over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::span<const uint8_t> data) : view_(data) {}

  // Copying would leave the copy's view pointing into the original's own
  // storage; a reader never needs it.
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // One byte, or nothing at the end of the data.
  std::optional<uint8_t> ReadByte() {
    if (off_ >= view_.size()) {
      lastRead_ = false;
      return std::nullopt;
    }
    lastRead_ = true;
    return view_[off_++];
  }

  // Puts back the byte that the last ReadByte() returned. False when the last
  // operation was not a successful ReadByte().
  bool UnreadByte() {
    if (!lastRead_ || off_ == 0) return false;
    --off_;
    lastRead_ = false;
    return true;
  }

  // The next n bytes as a view; fewer (possibly none) when fewer are left.
  std::span<const uint8_t> Next(size_t n) {
    lastRead_ = false;
    size_t take = n < Len() ? n : Len();
    auto out = view_.subspan(off_, take);
    off_ += take;
    return out;
  }

  // A fixed-size little-endian integer. When fewer bytes than its size are
  // left, those are consumed and the value reads as 0.
  template <class T>
  T ReadLE() {
    auto bytes = Next(sizeof(T));
    if (bytes.size() != sizeof(T)) return T{0};
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
    return static_cast<T>(v);
  }

  // The bytes up to and including delim. found is false when delim is
  // missing; the bytes read are then the whole remainder.
  struct Through {
    std::span<const uint8_t> bytes;
    bool found = false;
  };
  Through ReadThrough(uint8_t delim);

  // The unread remainder, without consuming it.
  std::span<const uint8_t> Remaining() const { return view_.subspan(off_); }
  size_t Len() const { return view_.size() - off_; }

  // Empties the buffer; the bytes it was built over are left alone.
  void Reset() {
    own_.clear();
    view_ = {};
    off_ = 0;
    lastRead_ = false;
  }

  // Appends bytes at the end, in the buffer's own storage.
  void Write(std::span<const uint8_t> bytes);

 private:
  std::span<const uint8_t> view_;
  size_t off_ = 0;
  bool lastRead_ = false;
  std::vector<uint8_t> own_;
};

}  // namespace platform
