#include "explorer/display.h"

#include <boost/regex.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace QVN {
namespace WC {

namespace {
const std::string kEmpty;
const std::string kTypeNames[] = {"Int32", "Int64",  "UInt32",  "UInt64", "Float",   "Double",
                                  "String", "Boolean", "Time",   "Binary", "Password"};
const std::string kResults[] = {"Ok!",         "Invalid parameter!", "Not found!",
                                "Already exists!", "Unknown interface!", "Type mismath!",
                                "Invalid operation!", "Initialization error!", "Access denied!"};
const std::string kLevelNames[] = {"Audit", "Incident", "Fatal", "Error", "Warning", "Information", "Debug"};
const std::string kLevelIcons[] = {"icons/llaudit.png", "icons/llincid.png", "icons/llfatal.png",
                                   "icons/llerr.png",   "icons/llwarn.png",  "icons/llinfo.png",
                                   "icons/lldebug.png"};
}  // namespace

const char* const DateFormat = "dd.MM.yyyy";
const char* const HostAddressPattern =
    "(^([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\."
    "([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\:[0-9]{2,5}$)|(^[\\w\\.\\d]+\\:[0-9]{2,5}$)";

bool IncidentText(const std::string& message, std::string* text) {
  // The fields in the order they are written; the ones a reader needs, in the order read.
  static const char* const kTags[] = {"app", "prf", "nm", "sc", "ds", "prt", "thr", "act", "dt"};
  static const char* const kActions[] = {"Moved to quarantine", "Deleted", "Skipped", "Cured", "Subject modified",
                                         "Blocked", "Skipped without checking", "Redirected", "Moved to junk",
                                         "Archived"};
  std::string fields[9];
  std::size_t at = 0;
  for (int f = 0; f < 9; ++f) {
    const std::string open = std::string("<") + kTags[f] + ">", close = std::string("</") + kTags[f] + ">";
    if (message.compare(at, open.size(), open) != 0) return false;
    const std::size_t end = message.find(close, at + open.size());
    if (end == std::string::npos) return false;
    const std::string raw = message.substr(at + open.size(), end - at - open.size());
    std::string& value = fields[f];
    for (std::size_t i = 0; i < raw.size();) {
      if (raw.compare(i, 4, "&lt;") == 0) {
        value += '<';
        i += 4;
      } else if (raw.compare(i, 5, "&amp;") == 0) {
        value += '&';
        i += 5;
      } else {
        value += raw[i++];
      }
    }
    at = end + close.size();
  }
  if (at != message.size()) return false;
  std::string action = "Unknown action";
  const std::string& code = fields[7];
  if (code.size() == 1 && code[0] >= '0' && code[0] <= '9') action = kActions[code[0] - '0'];
  *text = "Name: " + fields[2] + "; Source: " + fields[3] + "; Destination: " + fields[4] + "; Protocol: " + fields[5] +
          "; Threat: " + fields[6] + "; Action: " + action + "; Profile: " + fields[1];
  return true;
}

const std::string& ValueTypeName(std::uint32_t code) { return code <= 10 ? kTypeNames[code] : kEmpty; }

const std::string& AttributeName(std::uint32_t bits) {
  static const std::string names[] = {"Default", "Readonly", "Statistics", "Hidden", "System", "Shared"};
  switch (bits) {
    case 0: return names[0];
    case 1: return names[1];
    case 2: return names[2];
    case 4: return names[3];
    case 8: return names[4];
    case 16: return names[5];
    default: return kEmpty;
  }
}

const std::string& ResultText(std::int64_t code) {
  return code >= 0 && code <= 8 ? kResults[code] : kResults[6];
}

const std::string& LogLevelName(std::int32_t level) {
  return level >= -3 && level <= 3 ? kLevelNames[level + 3] : kEmpty;
}

const std::string& LogLevelIcon(std::int32_t level) {
  return level >= -3 && level <= 3 ? kLevelIcons[level + 3] : kEmpty;
}

std::int32_t LogLevelFromName(const std::string& name) {
  for (int l = -3; l <= 3; ++l)
    if (kLevelNames[l + 3] == name) return l;
  return 3;
}

bool IsHostAddress(const std::string& text) {
  static const boost::regex re(HostAddressPattern, boost::regex::perl);
  try {
    return boost::regex_search(text, re, boost::match_single_line);
  } catch (const std::exception&) {
    return false;
  }
}

std::string TimeText(std::int64_t seconds, bool blankPaddedDay) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, blankPaddedDay ? "%s %s %2d %02d:%02d:%02d %04d\n" : "%s %s %02d %02d:%02d:%02d %04d\n",
                days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                tm.tm_year + 1900);
  return buf;
}

std::string BinaryText(const char* data, std::uint32_t length) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 3);
  for (std::uint32_t i = 0; i < length; ++i) {
    if (i) out += ' ';
    const unsigned char b = static_cast<unsigned char>(data[i]);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool DecodeBinary(const std::string& text, std::string* bytes) {
  bytes->clear();
  for (std::size_t pos = 0; pos < text.size(); pos += 3) {
    std::size_t p = pos;
    const std::size_t end = std::min(text.size(), pos + 2);
    while (p < end && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    if (p >= end || !std::isxdigit(static_cast<unsigned char>(text[p]))) return false;
    unsigned v = 0;
    for (; p < end && std::isxdigit(static_cast<unsigned char>(text[p])); ++p)
      v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(text[p]))
                                             ? text[p] - '0'
                                             : std::tolower(static_cast<unsigned char>(text[p])) - 'a' + 10);
    bytes->push_back(static_cast<char>(v & 0xff));
  }
  return true;
}

std::string ValueText(MS::Value* value, MS::SyncClient* client) {
  if (!value) return std::string();
  std::ostringstream os;
  switch (value->GetType()) {
    case 0: { std::int32_t v; if (value->GetInt32(&v)) return {}; os << v; break; }
    case 1: { std::int64_t v; if (value->GetInt64(&v)) return {}; os << v; break; }
    case 2: { std::uint32_t v; if (value->GetUInt32(&v)) return {}; os << v; break; }
    case 3: { std::uint64_t v; if (value->GetUInt64(&v)) return {}; os << v; break; }
    case 4: { float v; if (value->GetFloat(&v)) return {}; os << v; break; }
    case 5: { double v; if (value->GetDouble(&v)) return {}; os << v; break; }
    case 6: { const char* v = nullptr; if (value->GetString(&v) || !v) return {}; return v; }
    case 7: { std::uint8_t v; if (value->GetBoolean(&v)) return {}; return v == 1 ? "True" : "False"; }
    case 8: {
      std::uint64_t v, now;
      std::int32_t offset = 0;
      if (value->GetTime(&v) || !client || client->GetServerTime(&now, &offset)) return {};
      return TimeText(static_cast<std::int64_t>(v) + std::int64_t(offset) * 3600, false);
    }
    case 9: {
      const char* d = nullptr;
      std::uint32_t n = 0;
      if (value->GetBinary(&d, &n) || (n && !d)) return {};
      return BinaryText(d, n);
    }
    default: return {};
  }
  return os.str();
}

bool GetUserLevel(MS::SyncClient* client, const std::string& user, std::uint32_t* level) {
  MS::Value* v = nullptr;
  if (!client || client->GetValue(("/KVD_1.0/Security/Users/" + user + "/UserLevel").c_str(), &v) != 0 || !v)
    return false;
  const bool ok = v->GetType() == 2 && v->GetUInt32(level) == 0;
  v->Release();
  return ok;
}

}  // namespace WC
}  // namespace QVN
