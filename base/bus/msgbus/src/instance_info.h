// The description of a registered instance: name, code and version texts.
#pragma once

#include <cstdint>
#include <string>

#include "msgbus/msgbus.h"
#include "ref.h"

namespace QVN {
namespace MB {

// Keeps a fixed description of one registration: the constructor copies the name, code and four
// version numbers and builds the version texts once. The getters only hand out stored data, and
// their text pointers stay valid as long as the object lives.
class InstanceInfoImpl : public InstanceInfo, public CRefCounter {
 public:
  MB_REFCOUNTED
  InstanceInfoImpl(const std::string& name, const std::string& code, const std::uint32_t v[4]);
  const char* GetApplicationName() override { return name_.c_str(); }
  const char* GetApplicationCode() override { return code_.c_str(); }
  std::uint32_t GetVersionMajor() override { return v_[0]; }
  std::uint32_t GetVersionMinor() override { return v_[1]; }
  std::uint32_t GetVersionRevision() override { return v_[2]; }
  std::uint32_t GetVersionBuild() override { return v_[3]; }
  const char* GetVersion() override { return full_.c_str(); }
  const char* GetVersionMajorMinor() override { return mm_.c_str(); }
  const char* GetVersionMajorMinorRevision() override { return mmr_.c_str(); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::string name_, code_;
  std::uint32_t v_[4];
  std::string full_, mm_, mmr_;
};

}  // namespace MB
}  // namespace QVN
