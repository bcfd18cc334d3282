#include "adminconsole/policy/macros.h"

#include <algorithm>
#include <cstring>

namespace ADMIN_WC {

const std::vector<MacroDef>& MacroTable() {
  static const std::vector<MacroDef> table = {
      {0x8000, "MacrosApplicationName", "%ApplicationName%"},
      {0x4000, "MacrosDataType", "%DataType%"},
      {0x2000, "MacrosScanResult", "%ScanResult%"},
      {0x1000, "MacrosScanAction", "%ScanAction%"},
      {0x0800, "MacrosDataSource", "%DataSource%"},
      {0x0400, "MacrosDataDestination", "%DataDestination%"},
      {0x0200, "MacrosTransProtocolName", "%TransProtocolName%"},
      {0x0100, "MacrosFileName", "%FileName%"},
      {0x0080, "MacrosMessageSubject", "%MessageSubject%"},
      {0x0040, "MacrosViruses", "%Viruses%"},
      {0x0020, "MacrosSpamScore", "%SpamScore%"},
      {0x0010, "MacrosSpamDetails", "%SpamDetails%"},
      {0x0008, "MacrosUrlCategory", "%UrlCategory%"},
      {0x0004, "MacrosNewLine", "%NewLine%"},
      {0x0002, "MacrosUpdateDetails", "%UpdateDetails%"},
      {0x0001, "MacrosUpdateDateTime", "%UpdateDateTime%"},
  };
  return table;
}

std::vector<const MacroDef*> MacrosOf(std::uint32_t mask) {
  std::vector<const MacroDef*> out;
  for (const MacroDef& m : MacroTable())
    if (mask & m.bit) out.push_back(&m);
  return out;
}

TemplateProblems CheckTemplate(const std::string& text, std::uint32_t mask) {
  std::vector<std::string> offered{"FEFF"};
  for (const MacroDef* m : MacrosOf(mask)) {
    std::string t = m->text;
    offered.push_back(t.substr(1, t.size() - 2));
  }
  TemplateProblems p;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (open == std::string::npos) {
      open = i;
      continue;
    }
    std::string name = text.substr(open + 1, i - open - 1);
    open = std::string::npos;
    if (name.empty()) continue;
    if (std::find(offered.begin(), offered.end(), name) != offered.end()) continue;
    if (std::find(p.unknownNames.begin(), p.unknownNames.end(), name) == p.unknownNames.end())
      p.unknownNames.push_back(name);
  }
  if (open != std::string::npos) p.unpaired.push_back(open);
  return p;
}

const std::vector<NotificationType>& NotificationTypes() {
  // Each type offers the macros the scanning service's notifier fills for its event: the
  // application name and the line break always; the request's fields (data type, source,
  // destination, protocol, the action taken) for the events of a scanned object, with the
  // file name for a file and the subject for a message; the scan result for an infection
  // only; the update's details or the date of the last update for the two update events.
  static const std::vector<NotificationType> types = {
      {"Filtered messages", "NotifFilterMsgEnabled", "NotifFilterMsgTmpl", 0xDE84, false},
      {"Filtered files", "NotifFilterFileEnabled", "NotifFilterFileTmpl", 0xDF04, false},
      {"Spam", "NotifSpamEnabled", "NotifSpamTmpl", 0xDEB4, false},
      {"Infected", "NotifInfectEnabled", "NotifInfectTmpl", 0xFFC4, false},
      {"Update", "NotifUpdateEnabled", "NotifUpdateTmpl", 0x8006, false},
      {"BadBases", "NotifBadBasesEnabled", "NotifBadBasesTmpl", 0x8005, false},
      {"Office control", "NotifUrlChEnabled", "NotifUrlChTmpl", 0xDE0C, true},
  };
  return types;
}

namespace {
std::vector<const NotificationType*> InOrder(const char* const* keys, bool office) {
  std::vector<const NotificationType*> out;
  for (const char* const* k = keys; *k; ++k)
    for (const NotificationType& t : NotificationTypes())
      if (std::strcmp(t.key, *k) == 0 && (office || !t.officeOnly)) out.push_back(&t);
  return out;
}
}  // namespace

std::vector<const NotificationType*> NotificationReadOrder(bool office) {
  static const char* const keys[] = {"Filtered messages", "Filtered files", "Spam", "Infected",
                                     "Update", "BadBases", "Office control", nullptr};
  return InOrder(keys, office);
}

std::vector<const NotificationType*> NotificationSaveOrder(bool office) {
  static const char* const keys[] = {"Filtered messages", "Filtered files", "Infected", "Spam",
                                     "Update", "BadBases", "Office control", nullptr};
  return InOrder(keys, office);
}

std::vector<TypeTemplateProblems> CheckTemplates(
    const std::vector<std::pair<const NotificationType*, std::string>>& texts) {
  std::vector<TypeTemplateProblems> out;
  for (const auto& t : texts) {
    TemplateProblems p = CheckTemplate(t.second, t.first->mask);
    if (!p.empty()) out.push_back({t.first, std::move(p)});
  }
  return out;
}

}  // namespace ADMIN_WC
