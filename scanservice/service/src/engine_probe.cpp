#include "engine_probe.h"

#include <string>

#include "engine/engine_manager.h"
#include "engine/temp_files.h"
#include "support/trace.h"

namespace scansvc {

namespace {
constexpr unsigned kEngineQuestionMs = 3000;
}  // namespace

bool EngineAnswers() {
  // A question of its own, answered within a few seconds or not at all: a hung engine
  // would hold a pooled client's question for the client's whole time-out.
  if (QVN::EngineRestarting()) return false;
  return QVN::EngineAnswersWithin(kEngineQuestionMs);
}

bool CheckFoundNoRoom() { return vexlor::TakeNoRoom(); }

bool CheckMetSilentEngine() { return QVN::TakeMetSilentEngine(); }

namespace {
void EngineLog(const std::u16string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(u"EngineClient", __LINE__, text);
}
}  // namespace

void InstallEngineLog() { QVN::SetEngineLog(&EngineLog); }

}  // namespace scansvc
