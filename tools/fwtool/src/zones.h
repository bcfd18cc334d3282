// The updater's zones file ("vxlzones.xml"): the values of its address="..."
// attributes, read without parsing the XML.
#pragma once

#include <cstddef>
#include <set>
#include <string>

namespace fwtool {

// The files to read for a path: the path itself when it is a regular file, and the
// direct entries of its folder (or of the path, when it is a folder) whose full path
// ends in "vxlzones.xml". False when no such entry was found (or the folder is
// missing); a bare name without "/" is taken as it is. Throws on a file-system error.
bool FindZoneFiles(const std::string& path, std::set<std::string>* files);

// Appends the values of one file's bytes to the list ("a;b;"): each value not yet
// listed, byte for byte, and never an empty one.
void ScanZoneBytes(const std::string& bytes, std::string* list);

// Reads the addresses of the zones files for a folder (empty: the program's folder);
// files that cannot be opened or are over 1 MiB are skipped. True when the list is
// not empty.
bool ReadAddresses(const std::string& folder, std::string* list);

// The next address from the list at *pos, widened from UTF-8; empty when there is no
// further ";". The caller's loop: start at 0; take; stop when *pos >= size - 1, else
// move one on.
std::u16string NextAddress(const std::string& list, std::size_t* pos);

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional port:
// what may stand in a URL entry "http://" address "/*".
bool IsAddress(const std::u16string& value);

}  // namespace fwtool
