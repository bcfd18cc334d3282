// The library's one export.
#include <new>

#include "manager.h"

extern "C" __attribute__((visibility("default"))) QVN::statman::Container* CreateSMContainer() {
  return new (std::nothrow) QVN::statman::ContainerImpl();
}
