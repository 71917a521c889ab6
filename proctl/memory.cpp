// Tracee memory, read and written byte-exactly through the aligned words
// that PTRACE_PEEKDATA and PTRACE_POKEDATA transfer.
#include <sys/ptrace.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/format.h"
#include "proctl/proctl_linux_amd64.h"

namespace proctl {

using platform::Error;
using platform::Result;

namespace {

constexpr uint64_t kWord = sizeof(long);

// at is the address the caller asked for, named in the error.
Result<long> peek(pid_t pid, uint64_t word, uint64_t at) {
  errno = 0;  // a word may read as -1: only errno tells a failure
  long v = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(word), nullptr);
  if (errno != 0) return {0, Error::FromErrno(platform::Sprintf("read memory at %#v", at), errno)};
  return {v, Error()};
}

// Visits the aligned words that hold [addr, addr+len): fn(bytes, off, n,
// done) sees the word's 8 bytes, the offset and count of the bytes of the
// range in it, and how many bytes of the range came before; when it returns
// true the word is written back.
template <class F>
Error eachWord(int64_t pid, uint64_t addr, size_t len, F fn) {
  if (len > 0 && len - 1 > UINT64_MAX - addr) {  // the last byte of the range must exist
    return Error::FromErrno(platform::Sprintf("memory range %#v+%d", addr, len), EFAULT);
  }
  const auto tid = static_cast<pid_t>(pid);
  for (size_t done = 0; done < len;) {
    const uint64_t at = addr + done;
    const uint64_t word = at & ~(kWord - 1);
    auto [v, err] = peek(tid, word, at);
    if (err) return err;
    uint8_t bytes[kWord];
    std::memcpy(bytes, &v, kWord);
    const size_t off = at - word;
    const size_t n = std::min<size_t>(kWord - off, len - done);
    if (fn(bytes, off, n, done)) {
      std::memcpy(&v, bytes, kWord);
      if (ptrace(PTRACE_POKEDATA, tid, reinterpret_cast<void*>(word), reinterpret_cast<void*>(v)) < 0) {
        return Error::FromErrno(platform::Sprintf("write memory at %#v", at), errno);
      }
    }
    done += n;
  }
  return Error();
}

}  // namespace

Result<std::vector<uint8_t>> ReadMemory(int64_t pid, uint64_t addr, size_t len) {
  std::vector<uint8_t> out(len);
  Error err = eachWord(pid, addr, len, [&](const uint8_t* bytes, size_t off, size_t n, size_t done) {
    std::memcpy(out.data() + done, bytes + off, n);
    return false;
  });
  if (err) return {{}, err};
  return {out, Error()};
}

Error WriteMemory(int64_t pid, uint64_t addr, std::span<const uint8_t> data) {
  return eachWord(pid, addr, data.size(), [&](uint8_t* bytes, size_t off, size_t n, size_t done) {
    std::memcpy(bytes + off, data.data() + done, n);
    return true;
  });
}

Result<std::vector<uint8_t>> DebuggedProcess::ReadMemory(uint64_t addr, size_t len) const {
  return proctl::ReadMemory(Pid, addr, len);
}

Error DebuggedProcess::WriteMemory(uint64_t addr, std::span<const uint8_t> data) const {
  return proctl::WriteMemory(Pid, addr, data);
}

}  // namespace proctl
