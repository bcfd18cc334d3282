// Incident texts from any record, stored escaped or not: the parser never reads
// outside the message and a field never comes out longer than the text allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adminconsole/monitoring/incidentparser.h"
#include "win/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::u16string message = vxl::FromUtf8(text);
  // Once as stored, once as the registrator would have escaped it.
  std::u16string escaped;
  for (char16_t c : message) {
    if (c == u'<') escaped += u"&lt;";
    else if (c == u'&') escaped += u"&amp;";
    else escaped += c;
  }
  for (const auto& m : {message, escaped, u"<nm>" + escaped + u"</nm><sc>" + escaped + u"</sc>"}) {
    ADMIN_WC::IncidentsMessageParser p(m);
    const std::size_t limit = m.size() + 32;
    for (const auto& v : {p.GetName(), p.GetSource(), p.GetDestination(), p.GetThreat(),
                          p.GetProtocol(), p.GetProfile(), p.GetAction()})
      if (v.empty() || v.size() > limit) std::abort();
  }
  ADMIN_WC::IncidentsMessageParser rt(u"<sc>" + escaped + u"</sc>");
  if (!message.empty() && rt.GetSource() != message) std::abort();
  return 0;
}
