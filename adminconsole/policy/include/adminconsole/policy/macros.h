// The macros of notification texts and the check of a text against the macros its
// notification type offers.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ADMIN_WC {

struct MacroDef {
  std::uint16_t bit;    // its bit in a macro mask
  const char* label;    // message key of its label
  const char* text;     // what is inserted, "%" + name + "%"
};

// The sixteen macros in list order (bit 0x8000 first).
const std::vector<MacroDef>& MacroTable();

// The macros of a mask, in list order.
std::vector<const MacroDef*> MacrosOf(std::uint32_t mask);

// What a text holds that its notification would not fill: the macro names the mask
// does not offer (besides "FEFF", which every record carries) and the offsets of
// percent signs that have no partner. Names pair percent signs from the left; "%%"
// is an empty name and vanishes when filled.
struct TemplateProblems {
  std::vector<std::string> unknownNames;  // each once, in order of first use
  std::vector<std::size_t> unpaired;      // offsets of unpaired "%"
  bool empty() const { return unknownNames.empty() && unpaired.empty(); }
};
TemplateProblems CheckTemplate(const std::string& text, std::uint32_t mask);

// A notification type of the templates page.
struct NotificationType {
  const char* key;          // message key, also the type's key
  const char* enabledVar;   // Boolean variable
  const char* textVar;      // String variable
  std::uint16_t mask;       // macros offered
  bool officeOnly;          // listed only with the firewall edition
};

// The types in read (and list) order, and in write order.
const std::vector<NotificationType>& NotificationTypes();
std::vector<const NotificationType*> NotificationReadOrder(bool office);
std::vector<const NotificationType*> NotificationSaveOrder(bool office);

// The check Save runs before its first write: the texts of each type, in save order, with
// what each would not fill; types without problems are left out.
struct TypeTemplateProblems {
  const NotificationType* type;
  TemplateProblems problems;
};
std::vector<TypeTemplateProblems> CheckTemplates(
    const std::vector<std::pair<const NotificationType*, std::string>>& texts);

}  // namespace ADMIN_WC
