// Scan result and action codes carried by the result records, counted in the
// statistics, written into notifications and sent to the central server.
#pragma once

#include <cstdint>

namespace QVN {

// The verdict of one check.
enum ScanResult : std::int32_t {
  Clean = 0,              // nothing found; also an archive limit not treated as bad
  Infected = 1,           // a known virus or a modification of one, not cured
  Suspicious = 2,         // an unknown virus, or a container holding a prohibited type
  Curable = 3,            // the engine cured the object
  CurableByDeletion = 4,  // a known virus that the engine deleted or could not write back
  BadObject = 5,          // the object could not be checked
  Spam = 6,               // the message is spam
  Filtered = 7,           // a content-filtering rule matched, or the URL is blocked
};

// The action taken on the object.
enum ScanAction : std::int32_t {
  MoveToQuarantine = 0,
  Delete = 1,
  Skip = 2,  // pass unchanged; the action when nothing was found
  Cure = 3,
  ChangeSubject = 4,
  Block = 5,
  Trust = 6,
  Redirect = 7,
  MoveToJunk = 8,
  SaveInArchive = 9,  // handled like MoveToQuarantine
};

}  // namespace QVN
