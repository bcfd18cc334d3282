// blobstore's WriteToFile and ReadFromFile in 4 KiB, 64 KiB and 1 MiB pieces,
// in process and through comphost, from 1 and 8 threads, on 8 files and on
// one, against pwrite/pread of the same pieces on plain files in the same
// folder, in the same run.
//
//   blobstore_bench [MiB per case]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "component_fixture.h"
#include "filestorage/file_storage.h"
#include "store_setup.h"

using namespace componenttest;
using vxl::com::ComPtr;

namespace {

// Takes the length from the BSTR itself, so embedded zeros are kept, and a null gives an empty
// string. Each unit is cut to one byte, which is right only for ASCII text such as the paths used
// here.
std::string Narrow(BSTR b) {
  std::string s;
  for (UINT i = 0; b && i < SysStringLen(b); ++i) s += static_cast<char>(b[i]);
  return s;
}
double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs `threads` threads that each do `per_thread` operations op(thread, index); seconds taken.
double Run(int threads, size_t per_thread, const std::function<void(int, size_t)>& op) {
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      // COM is set up before the thread reports ready, which keeps that cost out of the measured
      // time.
      ComThread com;
      ++ready;
      while (!go) std::this_thread::yield();
      // The same op runs on all threads at once, so it may share only what is read or built for
      // concurrent use, and must keep its results apart by t.
      for (size_t i = 0; i < per_thread; ++i) op(t, i);
    });
  while (ready < threads) std::this_thread::yield();
  // Taken before the gate opens, so no operation can precede it. The time ends with the slowest
  // thread.
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : ts) t.join();
  return Seconds(std::chrono::steady_clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = static_cast<size_t>(argc > 1 ? std::atol(argv[1]) : 32) << 20;
  testkit::TempRoot root;
  hostingtest::StoreProgram store(root);
  if (!store.Start() || !hostingtest::SeedStore()) return std::fprintf(stderr, "store: %s\n", store.Output().c_str()), 1;
  RegisterServer("comphost");
  RegisterModules({"libblobstore.so"});
  ComThread com;

  std::printf("%-9s %-7s %-8s %-6s %12s %12s %12s %8s %8s\n", "where", "piece", "threads", "files", "write MB/s",
              "read MB/s", "plain w/r", "x write", "x read");
  // One session per application code at the store: the in-process storage
  // leaves the bus before the hosted one joins it.
  for (int mode = 0; mode < 2; ++mode) {
    // Declared inside the loop, so each mode's references are dropped before the next mode begins.
    ComPtr<IVXLComponent> inproc_c;
    ComPtr<IVXLFileStorage> inproc, hosted;
    ComPtr<IVXLComponentsHost> host;
    IVXLFileStorage* fs = nullptr;
    if (mode == 0) {
      if (CoCreateInstance(CLSID_VXLFileStorage, nullptr, CLSCTX_INPROC_SERVER, vxl::com::IidOf<IVXLComponent>(),
                           inproc_c.PutVoid()) != S_OK ||
          inproc_c->Initialize() != S_OK ||
          inproc_c->QueryInterface(vxl::com::IidOf<IVXLFileStorage>(), inproc.PutVoid()) != S_OK)
        return std::fprintf(stderr, "in process: no file storage\n"), 1;
      fs = inproc.Get();
    } else {
      HRESULT hr = S_OK;
      host = CreateHost(&hr);
      if (host) hr = Activate(host.Get(), CLSID_VXLFileStorage, &hosted);
      if (!hosted) return std::fprintf(stderr, "comphost: no file storage (0x%08x)\n", static_cast<unsigned>(hr)), 1;
      fs = hosted.Get();
    }
    const char* where = mode == 0 ? "process" : "comphost";
    for (size_t piece : {size_t(4) << 10, size_t(64) << 10, size_t(1) << 20}) {
      for (int threads : {1, 8}) {
        for (int nfiles : {8, 1}) {
          // Whole pieces only: 32 MiB in 4 KiB pieces on 8 threads is 1024 each, 1 MiB pieces make
          // 4. A total below 8 MiB leaves that last case without any operation.
          const size_t per_thread = total / piece / static_cast<size_t>(threads);
          std::vector<CComBSTR> files(static_cast<size_t>(nfiles));
          std::vector<int> plain(static_cast<size_t>(nfiles));
          for (int f = 0; f < nfiles; ++f) {
            fs->CreateNewFile(&files[static_cast<size_t>(f)]);
            // The plain file lies beside the storage's own, so both use the same file system. It
            // is unlinked at once and lives on through its descriptor until the close below.
            const std::string p = Narrow(files[static_cast<size_t>(f)]) + ".plain";
            plain[static_cast<size_t>(f)] = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ::unlink(p.c_str());
          }
          const std::string bytes(piece, 'b');
          // Built once outside the timing and shared by all writing threads.
          CComBSTR data = Bytes(bytes);
          // Thread t's i-th piece: file (t + i) mod n, at an offset of its own.
          auto where_of = [&](int t, size_t i, int* f, ULONGLONG* off) {
            *f = static_cast<int>((static_cast<size_t>(t) + i) % static_cast<size_t>(nfiles));
            *off = (static_cast<ULONGLONG>(t) * per_thread + i) * piece;
          };
          // With 4 KiB pieces and 1024 per thread, piece 3 of thread 2 goes to file 5 of 8 at
          // offset (2 * 1024 + 3) * 4096 = 8400896. No two pieces share an offset, even with one
          // file, and the reads use the same mapping to find what was written.
          const double w = Run(threads, per_thread, [&](int t, size_t i) {
            int f;
            ULONGLONG off;
            where_of(t, i, &f, &off);
            fs->WriteToFile(files[static_cast<size_t>(f)], data, off);
          });
          const double r = Run(threads, per_thread, [&](int t, size_t i) {
            int f;
            ULONGLONG off;
            where_of(t, i, &f, &off);
            // Every read returns a new string that is freed within the operation, so its cost is
            // part of the result.
            BSTR out = nullptr;
            fs->ReadFromFile(files[static_cast<size_t>(f)], &out, static_cast<ULONG>(piece), off);
            SysFreeString(out);
          });
          const double pw = Run(threads, per_thread, [&](int t, size_t i) {
            int f;
            ULONGLONG off;
            where_of(t, i, &f, &off);
            if (::pwrite(plain[static_cast<size_t>(f)], bytes.data(), piece, static_cast<off_t>(off)) < 0) std::abort();
          });
          // One slot per thread, for at most 8 threads: with 64 KiB pieces thread 7 reads to
          // offset 458752. A larger thread count in the list above needs more slots.
          std::vector<char> buf(piece * 8);
          const double pr = Run(threads, per_thread, [&](int t, size_t i) {
            int f;
            ULONGLONG off;
            where_of(t, i, &f, &off);
            if (::pread(plain[static_cast<size_t>(f)], buf.data() + static_cast<size_t>(t) * piece, piece,
                        static_cast<off_t>(off)) < 0)
              std::abort();
          });
          // Counts what was really moved after the rounding in per_thread, not the total asked
          // for.
          const double mbs = static_cast<double>(per_thread * piece * static_cast<size_t>(threads)) / (1 << 20);
          char plainText[32];
          std::snprintf(plainText, sizeof plainText, "%.0f/%.0f", mbs / pw, mbs / pr);
          // The last two columns are ratios of times for equal bytes: 0.20 s against 0.05 s prints
          // 4.00, so higher is slower.
          std::printf("%-9s %-7s %-8d %-6d %12.1f %12.1f %12s %8.2f %8.2f\n", where,
                      piece >= (1 << 20) ? "1MiB" : piece >= (64 << 10) ? "64KiB" : "4KiB", threads, nfiles, mbs / w,
                      mbs / r, plainText, w / pw, r / pr);
          // Removes this case's files before the next one starts, which keeps disk use to one case
          // at a time.
          for (auto& f : files) fs->RemoveFile(f);
          for (int fd : plain) ::close(fd);
        }
      }
    }
    if (inproc_c) inproc_c->ShutDown();
  }
  std::printf("x: time against pwrite/pread of the same pieces on plain files in the same folder\n");
  StopHost();
  return 0;
}
