#include "win/iconv_converter.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <iconv.h>

namespace vxl {

namespace {
iconv_t Cd(void* p) { return static_cast<iconv_t>(p); }
const iconv_t kBad = reinterpret_cast<iconv_t>(-1);
}  // namespace

IconvConverter::IconvConverter(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  ok_ = cd != kBad;
  cd_ = ok_ ? static_cast<void*>(cd) : nullptr;
}

IconvConverter::~IconvConverter() {
  if (ok_) iconv_close(Cd(cd_));
}

int IconvConverter::Step(const char** in, std::size_t* in_left, char** out,
                         std::size_t* out_left) {
  if (!ok_) return EBADF;
  char* p = const_cast<char*>(*in);
  std::size_t r = iconv(Cd(cd_), &p, in_left, out, out_left);
  int err = errno;
  *in = p;
  if (r != static_cast<std::size_t>(-1)) return 0;
  return err;
}

int IconvConverter::Finish(char** out, std::size_t* out_left) {
  if (!ok_) return EBADF;
  std::size_t r = iconv(Cd(cd_), nullptr, nullptr, out, out_left);
  return r == static_cast<std::size_t>(-1) ? errno : 0;
}

void IconvConverter::Reset() {
  if (ok_) iconv(Cd(cd_), nullptr, nullptr, nullptr, nullptr);
}

const char* IconvConverter::WideCharset() {
  const std::uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first ? "UTF-16LE" : "UTF-16BE";
}

}  // namespace vxl
