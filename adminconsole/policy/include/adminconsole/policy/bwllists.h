// The anti-spam black and white lists of one profile as the console keeps them:
// two ordered entry lists, one text for the store and one for the exchange file.
#pragma once
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace ADMIN_WC {

// Entries are compared without regard to ASCII letter case, as the console's list
// search does, so that an entry is never on both lists.
class BWLLists {
 public:
  enum Which { BlackList, WhiteList };

  const std::vector<std::string>& List(Which which) const { return which == BlackList ? black_ : white_; }
  const std::vector<std::string>& Black() const { return black_; }
  const std::vector<std::string>& White() const { return white_; }

  // True when either list holds the entry.
  bool Contains(const std::string& entry) const;

  // Appends the entry to the list unless either list already holds it.
  bool Add(Which which, const std::string& entry);

  // One line of list text: "-" names the black list, "+" the white list; any other
  // first character, a line with a NUL byte or invalid UTF-8 is ignored. Returns
  // whether an entry was added.
  bool AddBWLLine(const std::string& line);

  // Every line of a text, split at CR and at LF, blank lines dropped. A leading
  // UTF-8 byte-order mark is no part of the first line. Returns the number of
  // lines found (added or not).
  std::size_t AddText(const std::string& text);

  // Removes the entries at the given rows of one list (rows past the end are skipped).
  void Remove(Which which, std::vector<int> rows);

  void Sort(Which which);
  void SortBoth() {
    Sort(BlackList);
    Sort(WhiteList);
  }
  void Clear();

  // The lists of a save when the store's lists changed since the page read them: the
  // stored lists with the page's own edits applied. An entry that base (the lists as
  // read) has and mine (the lists as edited) lacks is removed from the stored lists; an
  // entry that mine has and base lacks is added to its list of mine, unless either stored
  // list holds it already. A list that gets an entry is sorted, as an addition on the page
  // sorts it.
  static BWLLists Merged(const BWLLists& base, const BWLLists& mine, const BWLLists& stored);

  // The stored form: black entries each ended by CR LF, then white entries joined by CR LF.
  std::string StoredForm() const;
  // The file form: every line ended by CR LF, the last one too.
  std::string FileForm() const;

 private:
  void Rebuild();

  std::vector<std::string> black_;
  std::vector<std::string> white_;
  std::unordered_set<std::string> folded_;
};

// An uploaded list file, read whole in binary. False when it cannot be opened or read
// (the lists are unchanged then); lines is the number of lines found.
bool ImportBWLFile(const std::string& spoolFile, BWLLists& lists, std::size_t* lines);

// The "File too large" figures: kilobytes, rounded toward zero.
inline long long KilobytesOf(long long bytes) { return bytes / 1024; }

// The folded form the lists compare by.
std::string FoldEntry(const std::string& entry);

// An entry the administrator typed that the stored form could not keep as one entry
// (CR, LF or NUL): nullptr when it can be stored, else the message key of the reason.
const char* RefusedEntryReason(const std::string& entry);

// True when the text is well-formed UTF-8.
bool IsValidUtf8(const std::string& text);

}  // namespace ADMIN_WC
