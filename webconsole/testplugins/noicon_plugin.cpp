// A plug-in that lacks GetIconPath: the console drops it, and its library is unmapped.
extern "C" void* CreateApplication(const void*) { return nullptr; }
extern "C" const char* GetEntryPointName() { return "/noicon"; }
