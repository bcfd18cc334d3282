/*
 * Keeps a list of sites that is read from and written to a semicolon-separated string, trimming
 * entries and dropping blank ones.
 */
#include "adminconsole/policy/sitelist.h"

#include <algorithm>

#include "split.h"

namespace ADMIN_WC {

std::string TrimBlanks(const std::string& text) {
  static const char* const blanks = " \t\r\n\v\f";
  std::size_t a = text.find_first_not_of(blanks);
  if (a == std::string::npos) return std::string();
  std::size_t b = text.find_last_not_of(blanks);
  return text.substr(a, b - a + 1);
}

// Entries keep the order of the text; sorting happens only in Add.
void SiteList::SetList(const std::string& text) {
  std::vector<std::string> pieces;
  QVN::WC::SplitList(text, ";", pieces, true);
  for (const std::string& p : pieces) {
    std::string e = TrimBlanks(p);
    if (!e.empty()) entries_.push_back(e);
  }
}

std::string SiteList::GetList() const {
  std::string out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ';';
    out += entries_[i];
  }
  return out;
}

// False means nothing was added: the text was blank or already listed, compared with case.
bool SiteList::Add(const std::string& typed) {
  std::string e = TrimBlanks(typed);
  if (e.empty() || std::find(entries_.begin(), entries_.end(), e) != entries_.end()) return false;
  entries_.push_back(e);
  std::stable_sort(entries_.begin(), entries_.end());
  return true;
}

void SiteList::Remove(std::vector<int> rows) {
  // Rows are erased from the highest down, so the remaining numbers stay valid. A repeated row
  // would otherwise erase its neighbour too.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (*it >= 0 && static_cast<std::size_t>(*it) < entries_.size()) entries_.erase(entries_.begin() + *it);
}

}  // namespace ADMIN_WC
