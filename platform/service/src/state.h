// Files the layer keeps per service, shared by the control side and the service side.
#pragma once

#include <sys/types.h>

#include <string>

#include "service/service.h"

namespace vxl {
namespace svc {
namespace detail {

struct StatusRecord {
  SERVICE_STATUS status{};
  pid_t pid = 0;
  unsigned long long start_time = 0;  // the process's start time in clock ticks (guards pid reuse)
};

std::string ServiceDir();
std::string FileBase(const std::u16string& name);  // folder + lower-case name, escaped one to one
bool ReadStatus(const std::u16string& name, StatusRecord* rec);
bool WriteStatus(const std::u16string& name, const StatusRecord& rec);
// The start time of a live process (not a zombie), or 0.
unsigned long long ProcessStartTime(pid_t pid);
bool ProcessAlive(pid_t pid, unsigned long long start_time);
// The status with dead processes shown as stopped (and the file brought up to date).
StatusRecord EffectiveStatus(const std::u16string& name);

}  // namespace detail
}  // namespace svc
}  // namespace vxl
