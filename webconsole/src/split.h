// Cutting texts into lists, and the program entry's command-line rule.
#pragma once
#include <string>
#include <vector>

namespace QVN {
namespace WC {

// Cuts input at every character of separators into list (replacing it); with no
// separators, appends name and value of a "name\0value?" text. dropEmpty removes every
// empty string of the list afterwards. Returns the list's size.
int SplitList(const std::string& input, const char* separators, std::vector<std::string>& list,
              bool dropEmpty);

// The entry's rule for one command-line text: pieces between double quotes stay whole;
// a piece that begins with "-" is cut at blanks. Element 0 is an empty text.
std::vector<std::string> SplitCommandLine(const std::string& text);

}  // namespace WC
}  // namespace QVN
