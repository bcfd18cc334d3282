// The description of an instance the store knows.
#include "instance_info.h"

#include <string>

namespace QVN {
namespace MS {

InstanceInfoImpl::InstanceInfoImpl(const std::string& instance, const std::string& application,
                                   std::uint32_t major, std::uint32_t minor, std::uint32_t revision,
                                   std::uint32_t build)
    : instance_(instance),
      application_(application),
      major_(major),
      minor_(minor),
      revision_(revision),
      build_(build) {
  two_ = std::to_string(major) + "." + std::to_string(minor);
  three_ = two_ + "." + std::to_string(revision);
  full_ = three_ + "." + std::to_string(build);
}

}  // namespace MS
}  // namespace QVN
