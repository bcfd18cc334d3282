// updsvc: the product updater that installs, updates and removes the named products of
// a local repository.
#pragma once

namespace updsvc {

// The program: one command, its exit code.
int Main(int argc, char** argv);

}  // namespace updsvc
