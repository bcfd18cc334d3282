/*
 * Keeps one process-wide interface pointer, atomic, null until set and not owned here.
 */
#include "instwizard/gui_interface.h"

#include <atomic>

namespace setup {

namespace {
std::atomic<PluginGUIInterface*> g_gui{nullptr};
}

PluginGUIInterface* GetGUI() { return g_gui.load(); }
void SetGUI(PluginGUIInterface* gui) { g_gui.store(gui); }

}  // namespace setup
