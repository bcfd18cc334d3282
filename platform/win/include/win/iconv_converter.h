// One iconv conversion descriptor, owned. The code-page calls (win/codepage.h) and the
// code-page conversion facet of the support kit both convert through it.
#pragma once

#include <cstddef>

namespace vxl {

class IconvConverter {
 public:
  // Opens a conversion from the charset `from` to the charset `to` (iconv names).
  // ok() is false when iconv has no such conversion.
  IconvConverter(const char* to, const char* from);
  ~IconvConverter();
  IconvConverter(const IconvConverter&) = delete;
  IconvConverter& operator=(const IconvConverter&) = delete;

  bool ok() const { return ok_; }

  // One conversion step over [*in, *in + *in_left) into [*out, *out + *out_left); the
  // four values are advanced past what was converted. Returns 0 when all input was
  // converted, else the iconv error: E2BIG (output full), EILSEQ (an invalid or
  // unconvertible sequence at *in), EINVAL (the input ends inside a sequence).
  int Step(const char** in, std::size_t* in_left, char** out, std::size_t* out_left);
  // Writes what returns a stateful charset to its initial shift state: 0 or E2BIG.
  int Finish(char** out, std::size_t* out_left);
  // Forgets any shift state (a new conversion begins).
  void Reset();

  // The iconv name of 16-bit units in this machine's byte order ("UTF-16LE" or "UTF-16BE").
  static const char* WideCharset();

 private:
  void* cd_;
  bool ok_;
};

}  // namespace vxl
