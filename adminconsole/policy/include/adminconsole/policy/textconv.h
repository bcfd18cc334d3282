// Small text conversions the console's pages share. Texts are UTF-8.
#pragma once

#include <string>

// An unsigned decimal number read as a stream reads one: blanks skipped, digits
// up to the first other character, the rest ignored. A text that holds no number
// first gives 0.
template <class T>
T StringToNumber(const std::string& text);

// The checked form for values an administrator types: the text must start, after
// blanks, with a digit (no sign), and the number must fit T; what follows the
// digits is ignored (" 12 items" is 12). False leaves value unchanged.
template <class T>
bool ReadTypedNumber(const std::string& text, T& value);

// Replaces each "%" followed by two characters that read whole as a base-16
// number by the character of the number's low 8 bits; a decoded character is not
// looked at again.
void DecodePercentEscapes(std::string& text);

// "*" becomes ".*" and "?" becomes ".{1}"; nothing else is escaped or anchored.
std::string WildcardToRegex(const std::string& mask);
// ".*" becomes "*" and ".{1}" becomes "?".
std::string RegexToWildcard(const std::string& pattern);
