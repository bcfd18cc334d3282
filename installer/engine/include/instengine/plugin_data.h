// The installer's shared context: the settings bag, languages, localizer and the
// post-install lists; every part of the installer receives it by pointer.
#pragma once

#include "instutils/settings.h"

namespace setup {

class PluginData : public CommonData {
 public:
  using CommonData::CommonData;
};

}  // namespace setup
