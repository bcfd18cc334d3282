// Holds a named mutex for the tests: mutex_helper NAME — takes it (or only opens it
// when another holds it), prints "ready" and waits until it is killed.
#include <unistd.h>

#include <cstdio>

#include "win/named_mutex.h"
#include "win/utf8.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  HANDLE h = CreateMutexW(nullptr, TRUE, vxl::FromUtf8(argv[1]).c_str());
  if (!h) return 1;
  std::printf("ready %u\n", GetLastError());
  std::fflush(stdout);
  while (true) pause();
}
