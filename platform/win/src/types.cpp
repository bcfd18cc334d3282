#include "win/types.h"

#include <chrono>
#include <thread>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
thread_local DWORD t_last_error = 0;
// The calling thread's id, asked of the system once (0: not yet). The child of a
// fork asks again: its one thread has an id of its own.
thread_local DWORD t_thread_id = 0;
void ForgetThreadId() { t_thread_id = 0; }
const int g_fork_rule = ::pthread_atfork(nullptr, nullptr, ForgetThreadId);
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

void Sleep(DWORD milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

ULONGLONG GetTickCount64() {
  using namespace std::chrono;
  return static_cast<ULONGLONG>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
DWORD GetCurrentThreadId() {
  (void)g_fork_rule;
  if (!t_thread_id) t_thread_id = static_cast<DWORD>(::syscall(SYS_gettid));
  return t_thread_id;
}
