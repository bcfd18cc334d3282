#include "kvdstore/entity.h"

namespace QVN {
namespace KVD {

struct Version::Impl {
  std::uint32_t major, minor, revision, build;
  std::string full, rev, mm;
};

Version::Version(std::uint32_t major, std::uint32_t minor, std::uint32_t revision, std::uint32_t build) {
  auto impl = std::make_shared<Impl>();
  impl->major = major;
  impl->minor = minor;
  impl->revision = revision;
  impl->build = build;
  impl->mm = std::to_string(major) + "." + std::to_string(minor);
  impl->rev = impl->mm + "." + std::to_string(revision);
  impl->full = impl->rev + "." + std::to_string(build);
  impl_ = std::move(impl);
}
Version::~Version() = default;
Version::Version(const Version& other) = default;
Version& Version::operator=(const Version& other) = default;
std::uint32_t Version::GetMajor() const { return impl_->major; }
std::uint32_t Version::GetMinor() const { return impl_->minor; }
std::uint32_t Version::GetRevision() const { return impl_->revision; }
std::uint32_t Version::GetBuild() const { return impl_->build; }
const std::string& Version::GetFullString() const { return impl_->full; }
const std::string& Version::GetRevisionString() const { return impl_->rev; }
const std::string& Version::GetMajorMinorString() const { return impl_->mm; }

}  // namespace KVD
}  // namespace QVN
