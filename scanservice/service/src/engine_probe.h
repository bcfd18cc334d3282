// Whether the scanning engine answers, asked apart from the COM objects (the engine
// client's RPC names and the COM layer's cannot meet in one file).
#pragma once

namespace scansvc {

// After a request that failed: whether the scanning engine answers at all (a pooled client
// asked for its bases, bound again first when its last call failed).
bool EngineAnswers();

}  // namespace scansvc
