// Whole-text wildcard matching: "*" stands for any run of characters (also
// none), "?" for exactly one; every other character matches only itself.
// There is no escape character.
#pragma once

#include <string>

namespace QVN {
namespace StringHelpers {

// Only a-z become A-Z; every other unit (non-ASCII included) stays.
std::u16string UpperAsciiLetters(const std::u16string& text);

// True when the whole text fits the whole pattern. With ignoreCase the
// letters a-z and A-Z are taken as equal, nothing else. Runs left to right
// with one remembered backtrack point: time O(pattern x text), no recursion.
bool WildcardMatch(const std::u16string& pattern, const std::u16string& text, bool ignoreCase);

}  // namespace StringHelpers
}  // namespace QVN
