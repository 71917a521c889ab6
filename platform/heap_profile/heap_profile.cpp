/*
 * Replaces the program's operator new and delete with malloc-based versions that sample
 * allocations, and writes the samples as a gzipped pprof profile. Each allocation counts down a
 * per-thread byte budget; one that exhausts it has its call stack recorded in a bucket, and its
 * later delete is counted in the same bucket. Start clears old samples, opens the output and turns
 * sampling on; Stop, or the thread that SIGINT wakes, copies the buckets, scales them and writes
 * the file. One mutex guards the samples, and a thread-local flag keeps the profiler from
 * re-entering itself while it is set.
 */
#include "platform/heap_profile/heap_profile.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/heap_profile/symbolizer.h"
#include "profile.pb.h"

namespace platform::heap_profile {

namespace {

constexpr int64_t kRate = 4096;
constexpr int kMaxDepth = 64;
// How deep near the leaf the allocator's and the profiler's frames can lie.
constexpr size_t kOwnFrames = 8;

// The profiler's own records live in malloc'ed memory: operator new must
// never re-enter the profiler.
template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>&) {}  // NOLINT
  T* allocate(size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  // The allocator has no state, so memory taken through one instance may be freed through another,
  // as the containers need when they rebind it.
  template <class U>
  bool operator==(const MallocAllocator<U>&) const { return true; }
};

using Stack = std::vector<uintptr_t, MallocAllocator<uintptr_t>>;

// Allocations of one size from one call stack.
struct Bucket {
  // Both count sampled blocks only, so allocs - frees is the number of sampled blocks still in
  // use.
  int64_t allocs = 0, frees = 0;
};

using BucketKey = std::pair<size_t, Stack>;
using BucketMap = std::map<BucketKey, Bucket, std::less<>, MallocAllocator<std::pair<const BucketKey, Bucket>>>;
// The pointer survives later insertions because std::map never moves its nodes. Code that removes
// buckets must also remove the live entries that point at them.
struct Live {
  Bucket* bucket;
};
using LiveMap = std::unordered_map<const void*, Live, std::hash<const void*>, std::equal_to<>,
                                   MallocAllocator<std::pair<const void* const, Live>>>;

struct State {
  // Guards both maps. A thread holding it must not sample or note a free, or it would lock the
  // mutex a second time.
  std::mutex mu;
  BucketMap buckets;
  LiveMap live;
};

// Never destroyed: operator delete runs until the very end of the program.
State& state() {
  // Placement new on malloc'ed memory keeps the creation of the state itself out of the replaced
  // operator new.
  static State* s = new (std::malloc(sizeof(State))) State();
  return *s;
}

// Zero means sampling is off. It is constant-initialized because other static initializers may
// already call operator new.
constinit std::atomic<int64_t> rate{0};

// One bit per hash of a sampled block's address, so that operator delete
// finds most unsampled blocks without a lock. Bits are never cleared.
constexpr size_t kBits = size_t{1} << 23;
constinit std::atomic<uint64_t> sampledBits[kBits / 64] = {};

// Folds the high address bits into the low ones before masking, since alignment leaves the lowest
// bits of block addresses zero. The mask needs kBits to be a power of two.
size_t bitOf(const void* p) {
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  return static_cast<size_t>(v & (kBits - 1));
}

thread_local int64_t untilSample = 0;
// Set while this thread runs profiler code that must not be sampled; other threads go on sampling
// meanwhile.
thread_local bool inProfiler = false;
thread_local uint64_t rngState = 0;

// Exponentially distributed gaps with mean r, so that every allocated byte
// is equally likely to be sampled.
int64_t nextGap(int64_t r) {
  // The xorshift steps below would stay at zero forever, so zero marks an unseeded thread. The
  // address of the thread's own variable makes the seeds of running threads differ.
  if (rngState == 0) rngState = 0x9e3779b97f4a7c15ULL ^ reinterpret_cast<uintptr_t>(&rngState);
  rngState ^= rngState << 13;
  rngState ^= rngState >> 7;
  rngState ^= rngState << 17;
  // The shift leaves 53 bits and the added 1 keeps u above zero, where the logarithm would be
  // infinite. With r = 4096, u = 0.5 gives 2839 + 1 = 2840 bytes; u = 1 gives the smallest gap, 1.
  const double u = (static_cast<double>(rngState >> 11) + 1) / 9007199254740993.0;
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(r)) + 1;
}

__attribute__((noinline)) void sample(const void* p, size_t size) {
  inProfiler = true;
  void* frames[kMaxDepth];
  const int n = backtrace(frames, kMaxDepth);
  Stack stack;
  stack.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    // Blocks with equal size and equal stack share a bucket; the first one creates it with zero
    // counts.
    Bucket& b = s.buckets[BucketKey{size, std::move(stack)}];
    ++b.allocs;
    s.live[p] = Live{&b};
  }
  const size_t bit = bitOf(p);
  // The bit is set before the block is handed to the caller. A thread that later deletes the block
  // must have received the pointer through synchronization of its own, so relaxed order is enough.
  sampledBits[bit / 64].fetch_or(uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  inProfiler = false;
}

void noteAlloc(const void* p, size_t size) {
  const int64_t r = rate.load(std::memory_order_relaxed);
  if (r <= 0 || inProfiler || !p) return;
  // With 1000 bytes left, a 600-byte block leaves 400 and passes unsampled; a following 500-byte
  // block brings the count to -100 and is sampled.
  untilSample -= static_cast<int64_t>(size);
  if (untilSample >= 0) return;
  untilSample = nextGap(r);
  sample(p, size);
}

void noteFree(const void* p) {
  if (!p || inProfiler) return;
  const size_t bit = bitOf(p);
  if ((sampledBits[bit / 64].load(std::memory_order_relaxed) & (uint64_t{1} << (bit % 64))) == 0) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.live.find(p);
  // A set bit proves nothing: another address may hash to it, or the block sampled here may be
  // long gone. Only the map decides.
  if (it == s.live.end()) return;
  ++it->second.bucket->frees;
  s.live.erase(it);
}

void* allocate(size_t size) {
  // malloc(0) may return null, which would look like a failure, while operator new must return a
  // usable pointer even for zero bytes.
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) {
      noteAlloc(p, size);
      return p;
    }
    // As the standard asks, the new-handler is called and the allocation tried again until it
    // succeeds, the handler throws or ends the program, or no handler is installed.
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* allocateAligned(size_t size, std::align_val_t al) {
  // posix_memalign accepts only multiples of the pointer size, so a smaller request, such as 4 on
  // a 64-bit system, is raised to 8.
  const size_t align = std::max(static_cast<size_t>(al), sizeof(void*));
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, align, size) == 0) {
      noteAlloc(p, size);
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void release(void* p) {
  // The free must be noted first. Once the block is released, another thread could get the same
  // address and have it sampled, and this call would then erase the new entry.
  noteFree(p);
  std::free(p);
}

// Go's estimate of what the samples stand for: an allocation of size bytes
// is sampled with probability 1 - exp(-size/rate).
std::pair<int64_t, int64_t> scale(int64_t count, size_t size, int64_t r) {
  if (count == 0 || size == 0 || r <= 0) return {count, count * static_cast<int64_t>(size)};
  const double avg = static_cast<double>(size);
  // For 10 samples of 4096 bytes at rate 4096, f is about 1.582, which gives 15 objects and 64797
  // bytes. Each result is truncated on its own, so bytes need not be objects times size. For sizes
  // far above the rate f approaches 1.
  const double f = 1 / (1 - std::exp(-avg / static_cast<double>(r)));
  return {static_cast<int64_t>(static_cast<double>(count) * f),
          static_cast<int64_t>(static_cast<double>(count) * f * avg)};
}

// Whether a frame belongs to the allocator or the profiler, not to the code
// that allocated.
bool ownFrame(const std::string& name) {
  return name.starts_with("operator new") || name.starts_with("platform::heap_profile::");
}

class Builder {
 public:
  explicit Builder(int64_t r) {
    // The pprof format requires string table entry 0 to be the empty string, so this comes before
    // any other string.
    str("");
    auto vt = [&](const char* type, const char* unit) {
      auto* t = pb_.add_sample_type();
      t->set_type(str(type));
      t->set_unit(str(unit));
    };
    // Values are matched to these types by position: add() must append its four values in this
    // same order.
    vt("alloc_objects", "count");
    vt("alloc_space", "bytes");
    vt("inuse_objects", "count");
    vt("inuse_space", "bytes");
    pb_.mutable_period_type()->set_type(str("space"));
    pb_.mutable_period_type()->set_unit(str("bytes"));
    pb_.set_period(r);
    // What was allocated is what the parse benchmark looks at.
    pb_.set_default_sample_type(str("alloc_space"));
    for (const auto& m : sym_.Mappings()) {
      auto* pm = pb_.add_mapping();
      // Ids start at 1, because 0 stands for no mapping in the format. location() computes the
      // same id from the mapping's index.
      pm->set_id(static_cast<uint64_t>(pb_.mapping_size()));
      pm->set_memory_start(m.start);
      pm->set_memory_limit(m.limit);
      pm->set_file_offset(m.offset);
      pm->set_filename(str(m.file));
      pm->set_has_functions(true);
    }
  }

  void add(const Stack& stack, size_t size, const Bucket& b, int64_t r) {
    auto* s = pb_.add_sample();
    // Return addresses point after the call; the call is one byte back.
    std::vector<std::pair<uint64_t, bool>> frames;
    for (uintptr_t pc : stack) frames.push_back(location(pc - 1));
    // The sample starts below the allocator's last frame near the leaf
    // (a sanitizer may add frames of its own above the profiler's).
    size_t first = 0;
    // Takes the last own frame among the first kOwnFrames, not the first stretch of them. If
    // frames 0 to 3 are the profiler's and operator new's, first becomes 4; if none is, the whole
    // stack is kept.
    for (size_t i = 0; i < frames.size() && i < kOwnFrames; ++i)
      if (frames[i].second) first = i + 1;
    for (size_t i = first; i < frames.size(); ++i) s->add_location_id(frames[i].first);
    auto [allocN, allocB] = scale(b.allocs, size, r);
    auto [inuseN, inuseB] = scale(b.allocs - b.frees, size, r);
    s->add_value(allocN);
    s->add_value(allocB);
    s->add_value(inuseN);
    s->add_value(inuseB);
  }

  perftools::profiles::Profile& pb() { return pb_; }

 private:
  int64_t str(const std::string& s) {
    // The table size before the insertion is the index the new string will get; for a known string
    // emplace changes nothing and returns the old index.
    auto [it, added] = strings_.emplace(s, pb_.string_table_size());
    if (added) pb_.add_string_table(s);
    return it->second;
  }

  // (location id, whether the frame is the allocator's or the profiler's).
  std::pair<uint64_t, bool> location(uint64_t addr) {
    if (auto it = locations_.find(addr); it != locations_.end()) return it->second;
    auto* loc = pb_.add_location();
    const uint64_t id = static_cast<uint64_t>(pb_.location_size());
    loc->set_id(id);
    loc->set_address(addr);
    if (const auto* m = sym_.MappingFor(addr)) loc->set_mapping_id(static_cast<uint64_t>(m - sym_.Mappings().data()) + 1);
    // A frame without a name keeps its bare address and does not count as the allocator's.
    const std::string name = sym_.FunctionName(addr);
    if (!name.empty()) loc->add_line()->set_function_id(function(name));
    return locations_[addr] = {id, ownFrame(name)};
  }

  uint64_t function(const std::string& name) {
    if (auto it = functions_.find(name); it != functions_.end()) return it->second;
    auto* f = pb_.add_function();
    const uint64_t id = static_cast<uint64_t>(pb_.function_size());
    f->set_id(id);
    f->set_name(str(name));
    f->set_system_name(str(name));
    return functions_[name] = id;
  }

  perftools::profiles::Profile pb_;
  Symbolizer sym_;
  std::unordered_map<std::string, int64_t> strings_;
  std::unordered_map<uint64_t, std::pair<uint64_t, bool>> locations_;
  std::unordered_map<std::string, uint64_t> functions_;
};

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure too, so the loop cannot spin without progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// gzip, as pprof expects its profiles.
std::string gzip(const std::string& raw) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

// The interrupt: the handler only wakes a thread of the profiler's own,
// which writes the profile and ends the program.
int wakeFds[2] = {-1, -1};
std::thread watcher;
struct sigaction previousAction;

// A signal handler may call only async-signal-safe functions such as write; producing the profile
// takes locks and allocates memory.
void onInterrupt(int) {
  const char c = 'i';
  (void)!write(wakeFds[1], &c, 1);
}

void stopWatcher() {
  if (!watcher.joinable()) return;
  const char c = 'q';
  (void)!write(wakeFds[1], &c, 1);
  // The thread must be gone before its pipe is closed, and the old SIGINT action restored before
  // that, so that the handler never writes to a closed descriptor.
  watcher.join();
  sigaction(SIGINT, &previousAction, nullptr);
  close(wakeFds[0]);
  close(wakeFds[1]);
  wakeFds[0] = wakeFds[1] = -1;
}

std::chrono::system_clock::time_point started;
// One profile at a time: the samples have one home.
std::atomic<bool> running{false};

}  // namespace

int64_t SetMemProfileRate(int64_t r) { return rate.exchange(r < 0 ? 0 : r); }

HeapProfile::HeapProfile(std::string path, int fd, int64_t previousRate)
    : path_(std::move(path)), fd_(fd), previousRate_(previousRate) {}

HeapProfile::~HeapProfile() { Stop(); }

void HeapProfile::Stop() {
  // write() returns true to its first caller only, so a repeated Stop, or the destructor after
  // Stop, does nothing more. The watcher calls write() directly because Stop would make it join
  // itself.
  if (!write()) return;
  stopWatcher();
  running = false;
}

bool HeapProfile::write() {
  // The interrupt's thread may get here at the same time; one writes.
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  stopped_ = true;
  const int64_t r = rate.load();
  // What was sampled, copied out so that writing runs without the lock.
  std::vector<std::pair<BucketKey, Bucket>> buckets;
  {
    // Growing the vector goes through operator new and delete, which could otherwise try to lock
    // s.mu while this thread already holds it.
    inProfiler = true;  // the copy allocates
    State& s = state();
    std::lock_guard samples(s.mu);
    for (const auto& [k, b] : s.buckets) buckets.emplace_back(k, b);
    inProfiler = false;
  }
  {
    // Sampling is still on here, but what the builder allocates cannot reach the profile, which is
    // made from the copy.
    Builder builder(r);
    builder.pb().set_time_nanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count());
    builder.pb().set_duration_nanos(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - started).count());
    for (const auto& [k, b] : buckets) builder.add(k.second, k.first, b, r);
    std::string raw;
    builder.pb().SerializeToString(&raw);
    const std::string gz = gzip(raw);
    if (gz.empty() || !writeAll(fd_, gz.data(), gz.size()))
      std::fprintf(stderr, "profile: could not write %s\n", path_.c_str());
  }
  close(fd_);
  SetMemProfileRate(previousRate_);
  return true;
}

std::unique_ptr<HeapProfile> Start() {
  if (running.exchange(true)) {
    std::fprintf(stderr, "profile: Start() already called\n");
    std::exit(1);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/profileXXXXXX";
  // mkdtemp replaces the six X characters in place, so dir then holds the name of the new
  // directory.
  if (!mkdtemp(dir.data())) {
    std::fprintf(stderr, "profile: could not create initial output directory: %s\n", std::strerror(errno));
    std::exit(1);
  }
  const std::string path = dir + "/mem.pprof";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "profile: could not create memory profile %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  {
    // Samples of an earlier profile are not this one's.
    State& s = state();
    std::lock_guard lock(s.mu);
    // Both maps are emptied under one lock, since live entries point into the buckets. Address
    // bits left over from before cost only a failed lookup.
    s.buckets.clear();
    s.live.clear();
  }
  started = std::chrono::system_clock::now();
  const int64_t previous = SetMemProfileRate(kRate);
  std::fprintf(stderr, "profile: memory profiling enabled (rate %lld), %s\n", static_cast<long long>(kRate),
               path.c_str());
  std::unique_ptr<HeapProfile> profile(new HeapProfile(path, fd, previous));

  // If the pipe cannot be made, profiling still works, but SIGINT keeps its earlier action.
  if (!watcher.joinable() && pipe2(wakeFds, O_CLOEXEC) == 0) {
    HeapProfile* p = profile.get();
    watcher = std::thread([p, rd = wakeFds[0]] {
      char c = 0;
      for (;;) {
        ssize_t n = read(rd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 'q') return;
        if (c == 'i') {
          // Written here, or already by Stop on another thread.
          p->write();
          // Ends the process without static destructors or atexit handlers, which would run while
          // other threads are still working.
          _exit(0);
        }
      }
    });
    // Installed last, when the pipe exists and the thread to read it has been started.
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &previousAction);
  }
  return profile;
}

}  // namespace platform::heap_profile

// The program's allocation functions: every form of new and delete.
void* operator new(size_t n) { return platform::heap_profile::allocate(n); }
void* operator new[](size_t n) { return platform::heap_profile::allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return platform::heap_profile::allocate(n);
  } catch (...) {
    // Covers bad_alloc as well as whatever a new-handler throws, since nothing may leave a
    // noexcept function.
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(size_t n, std::align_val_t al) { return platform::heap_profile::allocateAligned(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return platform::heap_profile::allocateAligned(n, al); }
void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return platform::heap_profile::allocateAligned(n, al);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t& t) noexcept {
  return operator new(n, al, t);
}
// All delete forms can share one path because memory from malloc and from posix_memalign is both
// returned with free, which needs neither size nor alignment.
void operator delete(void* p) noexcept { platform::heap_profile::release(p); }
void operator delete[](void* p) noexcept { platform::heap_profile::release(p); }
void operator delete(void* p, size_t) noexcept { platform::heap_profile::release(p); }
void operator delete[](void* p, size_t) noexcept { platform::heap_profile::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { platform::heap_profile::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { platform::heap_profile::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { platform::heap_profile::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { platform::heap_profile::release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { platform::heap_profile::release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { platform::heap_profile::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { platform::heap_profile::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  platform::heap_profile::release(p);
}
