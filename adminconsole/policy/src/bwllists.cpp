/*
 * Keeps a black list and a white list of text entries that share one set of case-folded keys, so
 * an entry can stand in just one of the two. Add is the gate through which single entries,
 * imported lines and merged lists come in, and Remove and Clear keep the key set in step with the
 * lists. Text comes in through AddText or ImportBWLFile as lines marked "-" or "+" and goes out in
 * the same form through FileForm and StoredForm. Merged combines a page's edits with what has been
 * stored meanwhile.
 */
#include "adminconsole/policy/bwllists.h"

#include <algorithm>
#include <cstdio>

#include "split.h"
#include "win/utf8.h"

namespace ADMIN_WC {

std::string FoldEntry(const std::string& entry) {
  std::string s = entry;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool IsValidUtf8(const std::string& text) {
  std::u16string wide;
  return vxl::FromUtf8Checked(text, &wide);
}

const char* RefusedEntryReason(const std::string& entry) {
  if (entry.find('\0') != std::string::npos) return "TextHoldsNul";
  if (entry.find_first_of("\r\n") != std::string::npos) return "EntryHoldsLineBreak";
  return nullptr;
}

bool BWLLists::Contains(const std::string& entry) const { return folded_.count(FoldEntry(entry)) != 0; }

bool BWLLists::Add(Which which, const std::string& entry) {
  // The key set covers both lists, so an entry on the black list is refused for the white one too.
  // The list itself keeps the spelling given.
  if (!folded_.insert(FoldEntry(entry)).second) return false;
  (which == BlackList ? black_ : white_).push_back(entry);
  return true;
}

bool BWLLists::AddBWLLine(const std::string& line) {
  if (line.empty() || (line[0] != '-' && line[0] != '+')) return false;
  std::string entry = line.substr(1);
  if (entry.find('\0') != std::string::npos || !IsValidUtf8(entry)) return false;
  return Add(line[0] == '-' ? BlackList : WhiteList, entry);
}

// Returns how many lines the split gave, including those AddBWLLine turned down. A leading UTF-8
// byte order mark is cut off, since it would hide the sign of the first line.
std::size_t BWLLists::AddText(const std::string& text) {
  std::vector<std::string> lines;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) QVN::WC::SplitList(text.substr(3), "\r\n", lines, true);
  else QVN::WC::SplitList(text, "\r\n", lines, true);
  for (const std::string& l : lines) AddBWLLine(l);
  return lines.size();
}

void BWLLists::Remove(Which which, std::vector<int> rows) {
  auto& list = which == BlackList ? black_ : white_;
  // Rows {3, 1, 3} become {1, 3} and are erased as 3, then 1: a repeated row would take a second
  // entry with it, and going upwards would shift the later rows.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (*it >= 0 && static_cast<std::size_t>(*it) < list.size()) list.erase(list.begin() + *it);
  Rebuild();
}

void BWLLists::Sort(Which which) {
  auto& list = which == BlackList ? black_ : white_;
  std::stable_sort(list.begin(), list.end());
}

void BWLLists::Clear() {
  black_.clear();
  white_.clear();
  folded_.clear();
}

// A three-way merge: with base {a}, mine {b} and stored {a, c} on one list, a is dropped as
// removed by the page, c stays and b is added.
BWLLists BWLLists::Merged(const BWLLists& base, const BWLLists& mine, const BWLLists& stored) {
  std::unordered_set<std::string> before, after;
  for (Which w : {BlackList, WhiteList}) {
    for (const auto& e : base.List(w)) before.insert(FoldEntry(e) + (w == BlackList ? "-" : "+"));
    for (const auto& e : mine.List(w)) after.insert(FoldEntry(e) + (w == BlackList ? "-" : "+"));
  }
  BWLLists out;
  // The stored entries, less those the page removed (from the list it removed them from).
  for (Which w : {BlackList, WhiteList})
    for (const auto& e : stored.List(w)) {
      // The sign in the key makes a move between lists count as a removal from one and an addition
      // to the other. Stored entries must go in first, so the moved one is gone before its new
      // side is added.
      const std::string key = FoldEntry(e) + (w == BlackList ? "-" : "+");
      if (before.count(key) && !after.count(key)) continue;
      out.Add(w, e);
    }
  for (Which w : {BlackList, WhiteList}) {
    bool added = false;
    for (const auto& e : mine.List(w))
      if (!before.count(FoldEntry(e) + (w == BlackList ? "-" : "+"))) added = out.Add(w, e) || added;
    if (added) out.Sort(w);
  }
  return out;
}

void BWLLists::Rebuild() {
  folded_.clear();
  for (const auto& e : black_) folded_.insert(FoldEntry(e));
  for (const auto& e : white_) folded_.insert(FoldEntry(e));
}

std::string BWLLists::FileForm() const {
  std::size_t size = 0;
  // The 3 is the sign and the two characters of the line end.
  for (const auto& e : black_) size += e.size() + 3;
  for (const auto& e : white_) size += e.size() + 3;
  std::string out;
  out.reserve(size);
  for (const auto& e : black_) out.append("-").append(e).append("\r\n");
  for (const auto& e : white_) out.append("+").append(e).append("\r\n");
  return out;
}

std::string BWLLists::StoredForm() const {
  // The file form without the line end after the last white entry.
  std::string out = FileForm();
  if (!white_.empty()) out.resize(out.size() - 2);
  return out;
}

bool ImportBWLFile(const std::string& spoolFile, BWLLists& lists, std::size_t* lines) {
  if (lines) *lines = 0;
  std::FILE* f = std::fopen(spoolFile.c_str(), "rb");
  if (!f) return false;
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on an error, so ferror must be asked before the file is
  // closed. The lists are touched only after a complete read.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return false;
  std::size_t found = lists.AddText(text);
  if (lines) *lines = found;
  return true;
}

}  // namespace ADMIN_WC
