// The calling thread's id: the system's id of each thread, also in the child of a fork.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "win/types.h"

// Compares GetCurrentThreadId with the gettid system call in the main thread, a second thread and
// a forked child.
TEST(ThreadId, EachThreadHasTheSystemsIdAlsoInAForkedChild) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(mine, static_cast<DWORD>(::syscall(SYS_gettid)));
  EXPECT_EQ(GetCurrentThreadId(), mine);
  // Unequal start values, so the later equality can only come from the thread's writes.
  DWORD other = 0, system = 1;
  std::thread([&] {
    other = GetCurrentThreadId();
    system = static_cast<DWORD>(::syscall(SYS_gettid));
  }).join();
  EXPECT_EQ(other, system);
  EXPECT_NE(other, mine);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An id cached before the fork would still equal mine here; the exit code carries the verdict
    // to the parent.
    const DWORD id = GetCurrentThreadId();
    ::_exit(id == static_cast<DWORD>(::syscall(SYS_gettid)) && id != mine ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
