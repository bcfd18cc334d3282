// One incident record's text taken apart for the incidents page. The registrator
// writes nine tagged fields, "<" and "&" in values written as "&lt;" and "&amp;";
// records written straight to the store may hold them unescaped.
#pragma once

#include <string>

namespace ADMIN_WC {

class IncidentsMessageParser {
 public:
  explicit IncidentsMessageParser(std::u16string message);
  virtual ~IncidentsMessageParser();

  // Each field is the text between the first opening and the first closing tag,
  // decoded; a field that is empty, has a tag missing or a closing tag before
  // its opening tag's end gives its unresolved text ("Unresolved name", ...).
  std::u16string GetName() const;  // also with its percent escapes decoded
  std::u16string GetSource() const;
  std::u16string GetDestination() const;
  std::u16string GetThreat() const;
  std::u16string GetProtocol() const;
  std::u16string GetProfile() const;
  // The display text of the action code ("Moved to quarantine", ...).
  std::u16string GetAction() const;

 private:
  std::u16string message_;
};

// The display text of a scan-action code; "Unknown action" outside 0 to 9.
std::u16string ScanActionText(long code);

// "&lt;" -> "<" and "&amp;" -> "&" in one left-to-right pass; anything else stays.
std::u16string DecodeIncidentValue(const std::u16string& value);

}  // namespace ADMIN_WC
