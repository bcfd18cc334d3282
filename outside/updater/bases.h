// The signature bases the updater copies from a mirror.
#pragma once

namespace updsvc {

// The signature files of the mirror named in the configuration ("BasesMirror") that are
// newer than those of the engine's folder ("BasesFolder"), or missing there, are copied
// in (under a temporary name, then renamed, with the mirror's time). 0 when nothing is
// configured or all went well, 9 when the mirror cannot be read, 1 for other failures.
// *configured: a mirror is configured.
int UpdateBases(bool* configured);

}  // namespace updsvc
