// A heap profile of the running program in pprof's format, for
// `go tool pprof`.
//
// Linking this library replaces the program's global operator new and
// delete. While a profile runs they sample allocations: on average one
// sampled allocation per SetMemProfileRate() bytes allocated, each with its
// call stack and size, and they follow sampled blocks to their release.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace platform::heap_profile {

// Sets the average number of bytes between sampled allocations (0 samples
// nothing) and returns the previous rate.
int64_t SetMemProfileRate(int64_t rate);

class HeapProfile {
 public:
  ~HeapProfile();  // stops the profile
  HeapProfile(const HeapProfile&) = delete;
  HeapProfile& operator=(const HeapProfile&) = delete;

  // Writes the profile into its file, closes it and restores the previous
  // sampling rate. Later calls do nothing.
  void Stop();
  const std::string& Path() const { return path_; }

 private:
  friend std::unique_ptr<HeapProfile> Start();
  HeapProfile(std::string path, int fd, int64_t previousRate);
  // Writes and closes the file and restores the rate, once; false when
  // that was done already.
  bool write();
  std::string path_;
  int fd_ = -1;
  int64_t previousRate_ = 0;
  std::mutex mu_;
  bool stopped_ = false;
};

// Starts a heap profile into "mem.pprof" of a fresh directory "profile*" in
// the system's temporary directory, sampling one allocation per 4096 bytes,
// and says so on standard error. An interrupt (SIGINT) then writes the
// profile and ends the program with status 0. When the directory or the
// file cannot be made, or another profile is running, the program ends
// with a message.
std::unique_ptr<HeapProfile> Start();

}  // namespace platform::heap_profile
