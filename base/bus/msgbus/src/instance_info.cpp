// The description of a registered instance.
#include "instance_info.h"

#include <string>

namespace QVN {
namespace MB {

InstanceInfoImpl::InstanceInfoImpl(const std::string& name, const std::string& code, const std::uint32_t v[4])
    : name_(name), code_(code) {
  for (int i = 0; i < 4; ++i) v_[i] = v[i];
  mm_ = std::to_string(v_[0]) + "." + std::to_string(v_[1]);
  mmr_ = mm_ + "." + std::to_string(v_[2]);
  full_ = mmr_ + "." + std::to_string(v_[3]);
}

}  // namespace MB
}  // namespace QVN
