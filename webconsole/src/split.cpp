/*
 * Cuts text into string lists; SplitCommandLine calls SplitList first at double quotes, then at
 * blanks within pieces that begin with a dash.
 */
#include "split.h"

#include <algorithm>
#include <cstring>

namespace QVN {
namespace WC {

int SplitList(const std::string& input, const char* separators, std::vector<std::string>& list,
              bool dropEmpty) {
  if (!input.empty()) {
    if (separators && *separators) {
      std::vector<std::string> pieces;
      std::string cur;
      for (char c : input) {
        // strchr also matches the terminating NUL, so the second test keeps NUL bytes as ordinary
        // text.
        if (std::strchr(separators, c) && c != '\0') {
          pieces.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      pieces.push_back(cur);
      list.swap(pieces);
    } else {
      size_t nul = input.find('\0');
      if (nul != std::string::npos) {
        list.push_back(input.substr(0, nul));
        std::string rest = input.substr(nul + 1);
        // The last character goes whatever it is: "k\0v;" gives "k" and "v".
        if (!rest.empty()) rest.pop_back();
        list.push_back(rest);
      }
    }
  }
  if (dropEmpty)
    list.erase(std::remove_if(list.begin(), list.end(), [](const std::string& s) { return s.empty(); }),
               list.end());
  return static_cast<int>(list.size());
}

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> args{std::string()};
  std::vector<std::string> pieces;
  SplitList(text, "\"", pieces, true);
  for (const std::string& p : pieces) {
    // The quotes are gone by now, so a quoted piece starting with a dash is cut too; -a 1 "x y"
    // gives "", "-a", "1", "x y".
    if (p[0] == '-') {
      std::vector<std::string> words;
      SplitList(p, " ", words, true);
      args.insert(args.end(), words.begin(), words.end());
    } else {
      args.push_back(p);
    }
  }
  return args;
}

}  // namespace WC
}  // namespace QVN
