// Whether the scanning engine answers, asked apart from the COM objects (the engine
// client's RPC names and the COM layer's cannot meet in one file).
#pragma once

namespace scansvc {

// After a request that failed: whether the scanning engine answers at all (a readiness
// question on a connection of its own, within a few seconds; no while a restart of a
// silent engine is going on).
bool EngineAnswers();

// Whether the last check on this thread failed for want of room (its temporary scan file
// could not be made or written); clears what it tells. Asked before a request too, so that
// nothing of an earlier one is told.
bool CheckFoundNoRoom();

// Whether a check on this thread met an engine that answered nothing in time (it was
// restarted); clears what it tells.
bool CheckMetSilentEngine();

// What the engine client does with an engine that does not answer goes to the trace.
void InstallEngineLog();

}  // namespace scansvc
