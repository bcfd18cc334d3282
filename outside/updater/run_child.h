// Running a program the updater placed.
#pragma once

#include <string>
#include <vector>

namespace updsvc {

// Runs argv[0] with the arguments, standard input from /dev/null, and waits for it:
// its exit code, or -1 when it cannot start or does not exit.
int Run(const std::vector<std::string>& argv);

}  // namespace updsvc
