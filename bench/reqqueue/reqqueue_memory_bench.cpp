// What the requests queue keeps under a mixed load and once it is idle again: the queue
// in this process (as reqqueue runs it) against a real components host, fed by caller
// threads as the COM layer's serving threads feed the service, with requests of 1 KB to
// 512 KB through the pool and the ordered thread. After each round it prints the
// process's resident memory, the heap in live blocks, the allocator's free memory and its
// arenas; then the same once the queue has been idle for a few seconds (its idle trim has
// run), and once more after a malloc_trim of the bench's own (the baseline: what the
// allocator can give back at all).
//   reqqueue_memory_bench [ROUNDS] [CALLERS]
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../hosting/tests/store_setup.h"
#include "../../hosting/tests/testcomponent.h"
#include "queue_impl.h"
#include "testkit/testkit.h"

namespace {

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  if (!f) return -1;
  malloc_info(0, f);
  fclose(f);
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  free(text);
  return n;
}

void Print(const char* what) {
  const struct mallinfo2 m = mallinfo2();
  std::printf("%-28s RSS %6ld kB  in use %7zu kB  free in the heap %7zu kB  arenas %3d  threads %ld\n", what,
              StatusKb("VmRSS"), (m.uordblks + m.hblkhd) >> 10, m.fordblks >> 10, Arenas(), StatusKb("Threads"));
  std::fflush(stdout);
}

SAFEARRAY* Request(std::size_t bytes) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 4);
  VARIANT v;
  VariantInit(&v);
  LONG i = 0;
  v.vt = VT_BSTR;
  v.bstrVal = vxl::com::BstrFromString(vxl::com::GuidToWString(CLSID_TestComponent));
  SafeArrayPutElement(sa, &i, &v);
  VariantClear(&v);
  v.vt = VT_UI4;
  v.ulVal = 1;  // Put(text, n)
  i = 1;
  SafeArrayPutElement(sa, &i, &v);
  v.vt = VT_BSTR;
  const std::string payload(bytes, 'x');
  v.bstrVal = SysAllocStringByteLen(payload.data(), static_cast<UINT>(payload.size()));
  i = 2;
  SafeArrayPutElement(sa, &i, &v);
  VariantClear(&v);
  v.vt = VT_I4;
  v.lVal = 1;
  i = 3;
  SafeArrayPutElement(sa, &i, &v);
  return sa;
}

// The test component in this root (its own DllRegisterServer) and the components host.
bool Register() {
  void* h = ::dlopen(testkit::BuildFile("libvxltestcomponent.so").c_str(), RTLD_NOW);
  auto reg = h ? reinterpret_cast<HRESULT (*)()>(::dlsym(h, "DllRegisterServer")) : nullptr;
  if (!reg || reg() != S_OK) return false;
  testkit::Process p(testkit::BuildFile("comphost"), {{"-RegServer"}, {}, "", ""});
  return p.Wait(std::chrono::seconds(30)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 6;
  const int callers = argc > 2 ? std::atoi(argv[2]) : 16;
  testkit::TempRoot root;
  hostingtest::StoreProgram store(root);
  if (!store.Start() || !hostingtest::SeedStore(8)) {
    std::printf("store program not available\n");
    return 1;
  }
  if (!Register()) {
    std::printf("the test component or the components host could not be registered\n");
    return 1;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Print("before the queue");
  {
    impl::VXLRequestsQueueImpl q;
    q.SetConnectRetry(3, 0);
    if (!q.Initialize()) {
      std::printf("queue did not start\n");
      return 1;
    }
    const std::size_t sizes[] = {1 << 10, 16 << 10, 64 << 10, 200 << 10, 512 << 10};
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::thread> threads;
      for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
          CoInitializeEx(nullptr, COINIT_MULTITHREADED);
          for (int k = 0; k < 50; ++k) {
            SAFEARRAY* sa = Request(sizes[(c + k) % 5]);
            q.PutRequest(k % 4 ? itRandom : itInQueue, rpNormal, sa);
            SafeArrayDestroy(sa);
          }
          CoUninitialize();
        });
      for (auto& t : threads) t.join();
      while (QueueCounters::QueueSize().load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      char what[64];
      std::snprintf(what, sizeof what, "after round %d (%d requests)", r + 1, (r + 1) * callers * 50);
      Print(what);
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Print("idle 5 s");
    malloc_trim(0);
    Print("after a malloc_trim (baseline)");
    q.Disconnect();
  }
  CoUninitialize();
  return 0;
}
