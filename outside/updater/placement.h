// Placing a component from its revision file and removing what it placed.
#pragma once

#include <string>

#include "config.h"
#include "options.h"

namespace updsvc {

// Removes what the component placed, last first.
void Unplace(Component* c);
// Places one component from its revision file; the placements are recorded in c.
bool PlaceComponent(const std::string& zone, const std::string& revision_file, const Options& o,
                    const Config& cfg, Component* c, std::string* why);
// Removes the folders a removal had to leave (another component's files were still in
// them), deepest first.
void RemoveLeftFolders();

}  // namespace updsvc
