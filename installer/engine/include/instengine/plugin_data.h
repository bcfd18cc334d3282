// The installer's shared context: the settings bag, languages, localizer, the feature
// list and the post-install lists; every part of the installer receives it by pointer.
#pragma once

#include <memory>

#include "instutils/settings.h"

namespace setup {

namespace setupfeatures {
class FeaturesData;
}

class PluginData : public CommonData {
 public:
  explicit PluginData(InstallSettings* settings = &GlobalInstallSettings(),
                      std::shared_ptr<setupfeatures::FeaturesData> features = nullptr)
      : CommonData(settings, std::move(features)) {}
  std::shared_ptr<setupfeatures::FeaturesData> features() const {
    return std::static_pointer_cast<setupfeatures::FeaturesData>(shared());
  }
};

}  // namespace setup
