// The description of an instance the store knows.
#pragma once

#include <cstdint>
#include <string>

#include "confclient/confclient.h"
#include "qvn/kit.h"

namespace QVN {
namespace MS {

// Holds the description of one instance behind the InstanceInfo interface, with its lifetime
// counted by CRefCounter. The constructor fills the members and the getters only read them, so
// they take no lock.
class InstanceInfoImpl : public InstanceInfo, public CRefCounter {
 public:
  InstanceInfoImpl(const std::string& instance, const std::string& application, std::uint32_t major,
                   std::uint32_t minor, std::uint32_t revision, std::uint32_t build);
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  // The pointer leads into this object's string, so it is valid only while the caller holds a
  // reference.
  const char* GetInstanceName() override { return instance_.c_str(); }
  const char* GetApplicationName() override { return application_.c_str(); }
  std::uint32_t GetVersionMajor() override { return major_; }
  std::uint32_t GetVersionMinor() override { return minor_; }
  std::uint32_t GetVersionRevision() override { return revision_; }
  std::uint32_t GetVersionBuild() override { return build_; }
  const char* GetVersion() override { return full_.c_str(); }
  const char* GetVersionMajorMinor() override { return two_.c_str(); }
  const char* GetVersionMajorMinorRevision() override { return three_.c_str(); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::string instance_, application_;
  std::uint32_t major_, minor_, revision_, build_;
  // Kept as members because the getters hand out c_str(); a text built inside a getter would be
  // gone on return.
  std::string two_, three_, full_;
};

}  // namespace MS
}  // namespace QVN
