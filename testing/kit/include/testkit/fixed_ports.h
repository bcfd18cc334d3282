// The fixed ports of an installed system (the store's 2055 and 2056, the console's 2080,
// the web proxy's 8080): one test at a time in a network namespace holds them, through a
// lock file of that namespace's own, for the life of a FixedPortsLock. Tests in namespaces
// of their own (as the test command runs the programs that take these ports) hold their
// ports side by side; tests in one namespace take turns.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace testkit {

class FixedPortsLock {
 public:
  FixedPortsLock() {
    ::mkdir("/tmp/vxl-test-ports", 01777);
    // The namespace's inode names it for as long as it lives.
    struct stat ns {};
    const std::string name = ::stat("/proc/self/ns/net", &ns) == 0
                                 ? "fixed-net-" + std::to_string(static_cast<unsigned long long>(ns.st_ino))
                                 : std::string("fixed");
    fd_ = ::open(("/tmp/vxl-test-ports/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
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
