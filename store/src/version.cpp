/*
 * Version is a handle on a reference-counted VersionImpl, which builds its strings once, in its
 * constructor. Copies share that object, and Version offers no way to change it, so the sharing
 * does not show. The string getters return references into it, valid only while some Version still
 * holds it.
 */
#include "kvdstore/entity.h"
#include "qvn/refcounter.h"

namespace QVN {
namespace KVD {

class VersionImpl : public QVN::CRefCounter {
 public:
  VersionImpl(std::uint32_t ma, std::uint32_t mi, std::uint32_t re, std::uint32_t bu)
      : majorNumber(ma), minorNumber(mi), revision(re), build(bu) {
    mm = std::to_string(majorNumber) + "." + std::to_string(minorNumber);
    rev = mm + "." + std::to_string(revision);
    full = rev + "." + std::to_string(build);
  }
  std::uint32_t majorNumber, minorNumber, revision, build;
  std::string full, rev, mm;

 protected:
  void OnFinalRelease() override {}
};

Version::Version(std::uint32_t major, std::uint32_t minor, std::uint32_t revision, std::uint32_t build)
    : impl_(new VersionImpl(major, minor, revision, build)) {}
Version::~Version() { impl_->Release(); }
Version::Version(const Version& other) : impl_(other.impl_) { impl_->AddRef(); }
Version& Version::operator=(const Version& other) {
  // Handles that already share the object, self-assignment included, need no change of count.
  if (impl_ != other.impl_) {
    other.impl_->AddRef();
    impl_->Release();
    impl_ = other.impl_;
  }
  return *this;
}
std::uint32_t Version::GetMajor() const { return impl_->majorNumber; }
std::uint32_t Version::GetMinor() const { return impl_->minorNumber; }
std::uint32_t Version::GetRevision() const { return impl_->revision; }
std::uint32_t Version::GetBuild() const { return impl_->build; }
const std::string& Version::GetFullString() const { return impl_->full; }
const std::string& Version::GetRevisionString() const { return impl_->rev; }
const std::string& Version::GetMajorMinorString() const { return impl_->mm; }

}  // namespace KVD
}  // namespace QVN
