// Command lines of the start/stop manager: the split of the program's raw command
// line into arguments, and the parse of a start or stop script into the program
// and its arguments.
#pragma once

#include <string>
#include <vector>

namespace QVN {
namespace SSM {

// The raw command line (without the program) as an argument vector: the empty
// string first, then the pieces between double quotes; a piece that begins with a
// minus sign is split further at blanks. -n "Vexlor SSM" gives "", "-n", "Vexlor SSM".
std::vector<std::string> SplitRawCommandLine(const std::string& line);

// A script line as a parsed command: element 0 the program as written, element 1
// its file name, then the arguments. Throws a level-0 Exception on a bad line
// (empty, blank-led, an unclosed or empty quoted program, a program ending in a
// separator or without a file name).
void ParseCommandLine(const std::string& line, std::vector<std::string>& command);

}  // namespace SSM
}  // namespace QVN
