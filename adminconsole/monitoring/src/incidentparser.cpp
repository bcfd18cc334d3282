/*
 * Extracts the fields of one incident from its tagged message text. Each getter searches the
 * stored message afresh for its own pair of tags, so the getters can be called in any order. Text
 * values have their escapes undone and give way to a fixed "Unresolved" text when missing or
 * empty, while the action is a number that is looked up in a table of phrases.
 */
#include "adminconsole/monitoring/incidentparser.h"

#include <climits>
#include <utility>

#include "adminconsole/policy/textconv.h"
#include "win/utf8.h"

namespace ADMIN_WC {

namespace {

const std::u16string kNmOpen = u"<nm>", kNmClose = u"</nm>";
const std::u16string kScOpen = u"<sc>", kScClose = u"</sc>";
const std::u16string kDsOpen = u"<ds>", kDsClose = u"</ds>";
const std::u16string kThrOpen = u"<thr>", kThrClose = u"</thr>";
const std::u16string kPrtOpen = u"<prt>", kPrtClose = u"</prt>";
const std::u16string kPrfOpen = u"<prf>", kPrfClose = u"</prf>";
const std::u16string kActOpen = u"<act>", kActClose = u"</act>";

// The raw text between the first opening and first closing tag; false when a tag
// is missing or the closing tag starts before the opening tag ends.
bool RawField(const std::u16string& message, const std::u16string& open,
              const std::u16string& close, std::u16string& out) {
  std::size_t c = message.find(close);
  std::size_t o = message.find(open);
  if (c == std::u16string::npos || o == std::u16string::npos) return false;
  std::size_t s = o + open.size();
  // The positions are unsigned, so without this check c - s would wrap and substr would return the
  // rest of the message. Equal positions mean an empty field, which still counts as found.
  if (c < s) return false;
  out = message.substr(s, c - s);
  return true;
}

std::u16string TextField(const std::u16string& message, const std::u16string& open,
                         const std::u16string& close, const char16_t* unresolved) {
  std::u16string raw;
  if (!RawField(message, open, close, raw) || raw.empty()) return unresolved;
  std::u16string value = DecodeIncidentValue(raw);
  if (value.empty()) return unresolved;
  return value;
}

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Blanks, one optional sign, digits up to the first other character; no digits
// read as 0 and numbers past the range stay past it.
long ReadDecimal(const std::u16string& text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    int d = text[i] - u'0';
    // Tested before the multiplication, because signed overflow is undefined. With a 32-bit long,
    // 214748364 followed by 8 is compared with (2147483647 - 8) / 10 = 214748363, is larger, and
    // so saturates.
    if (value > (LONG_MAX - d) / 10) return negative ? LONG_MIN : LONG_MAX;
    value = value * 10 + d;
  }
  return negative ? -value : value;
}

}  // namespace

// One pass from left to right, and decoded output is never scanned again: "&amp;lt;" becomes
// "&lt;" and not "<". Other entities are copied as they stand.
std::u16string DecodeIncidentValue(const std::u16string& value) {
  static const std::u16string kLt = u"&lt;", kAmp = u"&amp;";
  std::u16string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value.compare(i, kLt.size(), kLt) == 0) {
      out += u'<';
      i += kLt.size();
    } else if (value.compare(i, kAmp.size(), kAmp) == 0) {
      out += u'&';
      i += kAmp.size();
    } else {
      out += value[i++];
    }
  }
  return out;
}

std::u16string ScanActionText(long code) {
  static const char16_t* const kTexts[] = {
      u"Moved to quarantine", u"Deleted", u"Skipped", u"Cured", u"Subject modified",
      u"Blocked", u"Skipped without checking", u"Redirected", u"Moved to junk", u"Archived"};
  // The bound must match the table's ten entries; a text added there needs the upper limit raised
  // too. Saturated numbers from ReadDecimal also end here.
  if (code < 0 || code > 9) return u"Unknown action";
  return kTexts[code];
}

IncidentsMessageParser::IncidentsMessageParser(std::u16string message)
    : message_(std::move(message)) {}

IncidentsMessageParser::~IncidentsMessageParser() = default;

std::u16string IncidentsMessageParser::GetName() const {
  std::u16string raw;
  if (!RawField(message_, kNmOpen, kNmClose, raw) || raw.empty()) return u"Unresolved name";
  // Only the name gets percent decoding, after its entities are undone. The decoder changes a
  // narrow string in place, hence the way through UTF-8 and back, and the second check for an
  // empty result.
  std::string text = vxl::ToUtf8(DecodeIncidentValue(raw));
  DecodePercentEscapes(text);
  std::u16string value = vxl::FromUtf8(text);
  if (value.empty()) return u"Unresolved name";
  return value;
}

std::u16string IncidentsMessageParser::GetSource() const {
  return TextField(message_, kScOpen, kScClose, u"Unresolved source");
}

std::u16string IncidentsMessageParser::GetDestination() const {
  return TextField(message_, kDsOpen, kDsClose, u"Unresolved destination");
}

std::u16string IncidentsMessageParser::GetThreat() const {
  return TextField(message_, kThrOpen, kThrClose, u"Unresolved threat");
}

std::u16string IncidentsMessageParser::GetProtocol() const {
  return TextField(message_, kPrtOpen, kPrtClose, u"Unresolved protocol");
}

std::u16string IncidentsMessageParser::GetProfile() const {
  return TextField(message_, kPrfOpen, kPrfClose, u"Unresolved profile");
}

// There is no "Unresolved" text here: a missing field counts as code 0, as does one without
// digits. A field holding " 3x" reads as 3 and gives "Cured".
std::u16string IncidentsMessageParser::GetAction() const {
  std::u16string raw;
  if (!RawField(message_, kActOpen, kActClose, raw)) return ScanActionText(0);
  return ScanActionText(ReadDecimal(DecodeIncidentValue(raw)));
}

}  // namespace ADMIN_WC
