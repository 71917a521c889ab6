/*
 * Scans for a delimiter and appends bytes; both cancel a pending UnreadByte().
 */
#include "platform/byte_buffer.h"

#include <algorithm>
#include <cstring>

namespace platform {

ByteBuffer::Through ByteBuffer::ReadThrough(uint8_t delim) {
  lastRead_ = false;
  auto rest = Remaining();
  const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(rest.data(), delim, rest.size()));
  size_t take = hit ? static_cast<size_t>(hit - rest.data()) + 1 : rest.size();
  off_ += take;
  return Through{rest.first(take), hit != nullptr};
}

void ByteBuffer::Write(std::span<const uint8_t> bytes) {
  lastRead_ = false;
  // Input lying inside own_ would be shifted or freed by the erase and insert below, so it is
  // copied out first; the nested call then sees separate storage.
  if (!own_.empty() && bytes.data() >= own_.data() && bytes.data() < own_.data() + own_.size()) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    Write(copy);
    return;
  }
  const bool viewsOwn = !own_.empty() && view_.data() == own_.data();
  if (viewsOwn) {
    // Drop what was read so the storage does not grow without bound.
    own_.erase(own_.begin(), own_.begin() + static_cast<std::ptrdiff_t>(off_));
  } else {
    // The view is over outside bytes or empty: only the unread part moves into own_.
    auto rest = Remaining();
    std::vector<uint8_t> copy(rest.begin(), rest.end());
    own_.swap(copy);
  }
  own_.insert(own_.end(), bytes.begin(), bytes.end());
  // The insert may have reallocated own_, so the view must be taken again.
  view_ = std::span<const uint8_t>(own_.data(), own_.size());
  off_ = 0;
}

}  // namespace platform
