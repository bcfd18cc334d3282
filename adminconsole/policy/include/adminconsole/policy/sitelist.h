// The entries of a site list of the URL filter as the site list dialog edits them: the
// store keeps them joined by ";", each entry free text.
#pragma once
#include <string>
#include <vector>

namespace ADMIN_WC {

class SiteList {
 public:
  // Appends the entries of a stored list text: cut at ";", blanks around each piece
  // trimmed, empty pieces dropped.
  void SetList(const std::string& text);
  // The entries in their order, joined by ";".
  std::string GetList() const;

  // A typed entry, trimmed; nothing when empty or already listed with the same letter
  // case. A new entry is appended and the list sorted. Returns whether it was added.
  bool Add(const std::string& typed);
  // Removes the given rows (rows past the end and repeats are skipped).
  void Remove(std::vector<int> rows);

  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// Blanks (space, tab, line ends, vertical tab, form feed) cut from both ends.
std::string TrimBlanks(const std::string& text);

}  // namespace ADMIN_WC
