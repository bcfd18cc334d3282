// Locale code set to UTF-16 (win/locale_text.h).
#include "win/locale_text.h"

#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "win/iconv_converter.h"
#include "win/utf8.h"

namespace vxl {

namespace {

// The code set of the environment's locale, read once.
const std::string& LocaleCodeset() {
  static const std::string codeset = [] {
    // This name for plain ASCII stays in force when the environment's locale cannot be opened or
    // reports an empty code set.
    std::string name = "ANSI_X3.4-1968";
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc != static_cast<locale_t>(0)) {
      const char* cs = nl_langinfo_l(CODESET, loc);
      if (cs && *cs) name = cs;
      freelocale(loc);
    }
    return name;
  }();
  return codeset;
}

bool IsUtf8(const std::string& cs) { return cs == "UTF-8" || cs == "utf8" || cs == "UTF8"; }

}  // namespace

std::u16string LocaleToWide(std::string_view bytes) {
  const std::string& cs = LocaleCodeset();
  if (IsUtf8(cs)) return FromUtf8(std::string(bytes));
  // One converter per thread, built on first use and kept for later calls, so threads share no
  // conversion state.
  thread_local std::unique_ptr<IconvConverter> conv;
  if (!conv) conv.reset(new IconvConverter(IconvConverter::WideCharset(), cs.c_str()));
  std::u16string out;
  if (!conv->ok()) {
    // Without a working converter ASCII still passes and each other byte becomes one U+FFFD: 41 E9
    // gives U+0041 U+FFFD.
    for (unsigned char c : bytes) out.push_back(c < 0x80 ? c : 0xFFFD);
    return out;
  }
  conv->Reset();
  const char* in = bytes.data();
  size_t in_left = bytes.size();
  char16_t buf[512];
  while (in_left > 0) {
    char* o = reinterpret_cast<char*>(buf);
    size_t o_left = sizeof(buf);
    int rc = conv->Step(&in, &in_left, &o, &o_left);
    // o_left counts bytes: with 1000 of the 1024 left, 24 bytes were written, which is 12 units.
    out.append(buf, (sizeof(buf) - o_left) / 2);
    // Skipping one byte guarantees progress on bad or cut-off input. E2BIG only means buf is full,
    // so the loop goes on with it emptied.
    if (rc == EILSEQ || rc == EINVAL) {
      out.push_back(0xFFFD);
      ++in;
      --in_left;
      conv->Reset();
    } else if (rc != 0 && rc != E2BIG) {
      break;
    }
  }
  return out;
}

}  // namespace vxl
