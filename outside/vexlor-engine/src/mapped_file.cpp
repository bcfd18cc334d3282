#include "mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace vexlor_engine {
namespace {

// The mappings the fault handler knows: a fixed table, so that the handler takes
// no lock and allocates nothing. More scans at once than places map nothing
// (they read the file by name instead).
constexpr int kPlaces = 256;
constexpr uintptr_t kTaken = 1;  // a place being filled or emptied

struct Place {
  std::atomic<uintptr_t> from{0};
  std::atomic<size_t> length{0};
  std::atomic<bool> cut{false};
};

Place g_places[kPlaces];

void OnBusError(int, siginfo_t* info, void*) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (info->si_code > 0) {  // a fault, not a signal sent
    for (Place& p : g_places) {
      const uintptr_t from = p.from.load(std::memory_order_acquire);
      if (from <= kTaken) continue;
      const size_t length = p.length.load(std::memory_order_relaxed);
      if (at < from || at - from >= length) continue;
      if (::mmap(reinterpret_cast<void*>(from), length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
          MAP_FAILED) {
        p.cut.store(true, std::memory_order_relaxed);
        return;  // the access is made again, over zeros
      }
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  ::raise(SIGBUS);  // delivered once the handler returns
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, nullptr);
  });
}

int TakePlace() {
  for (int i = 0; i < kPlaces; ++i) {
    uintptr_t free = 0;
    if (g_places[i].from.compare_exchange_strong(free, kTaken, std::memory_order_acq_rel)) return i;
  }
  return -1;
}

}  // namespace

bool MappedFile::Map(const std::string& path, uint64_t size) {
  if (data_ || size == 0 || size > SIZE_MAX / 2) return false;
  InstallHandler();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
  // More bytes than the size seen: the file is growing.
  uint8_t extra = 0;
  if (ok && ::pread(fd, &extra, 1, static_cast<off_t>(size)) != 0) ok = false;
  if (ok) slot_ = TakePlace();
  if (ok && slot_ < 0) ok = false;
  if (ok) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t length = (static_cast<size_t>(size) + page - 1) / page * page;
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
      ok = false;
    } else {
      data_ = p;
      size_ = static_cast<size_t>(size);
      mapped_ = length;
      Place& place = g_places[slot_];
      place.cut.store(false, std::memory_order_relaxed);
      place.length.store(length, std::memory_order_relaxed);
      place.from.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
    }
  }
  if (!ok && slot_ >= 0) {
    g_places[slot_].from.store(0, std::memory_order_release);
    slot_ = -1;
  }
  ::close(fd);
  return ok;
}

bool MappedFile::cut() const { return slot_ >= 0 && g_places[slot_].cut.load(std::memory_order_relaxed); }

MappedFile::~MappedFile() {
  if (!data_) return;
  Place& place = g_places[slot_];
  // The handler stops looking at the place before the pages go.
  place.from.store(kTaken, std::memory_order_release);
  ::munmap(data_, mapped_);
  place.from.store(0, std::memory_order_release);
}

}  // namespace vexlor_engine
