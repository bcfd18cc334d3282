// The fixed ports of an installed system (the store's 2055 and 2056, the console's 2080,
// the web proxy's 8080): one test at a time on this machine holds them, through the lock
// file of port 2056 among those FreePort reserves, for the life of a FixedPortsLock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testkit {

class FixedPortsLock {
 public:
  FixedPortsLock() {
    ::mkdir("/tmp/vxl-test-ports", 01777);
    fd_ = ::open("/tmp/vxl-test-ports/2056", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FixedPortsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FixedPortsLock(const FixedPortsLock&) = delete;
  FixedPortsLock& operator=(const FixedPortsLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace testkit
