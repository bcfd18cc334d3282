#include "engine_probe.h"

#include <string>

#include "engine/engine_manager.h"

namespace scansvc {

bool EngineAnswers() {
  try {
    QVN::CScanEngineManager engine;
    if (!engine.HasClient()) return false;
    if (engine.client()->scan().status() != RPC_S_OK) engine.Reconnect();
    std::u16string text;
    return engine.client()->GetDescription(&text) == RPC_S_OK;
  } catch (...) {
    return false;
  }
}

}  // namespace scansvc
