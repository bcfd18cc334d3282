#include "profile_watch.h"

namespace webgate {

CProfileWatch::~CProfileWatch() { Unbind(); }

bool CProfileWatch::BindApplicationGroup(QVN::IBase* root) {
  auto* group = dynamic_cast<QVN::MB::Group*>(root);
  if (!group) return false;
  CKVDPtr<QVN::MB::Group> settings;
  if (group->GetGroup("Application Settings", settings.Receive()) != 0 || !settings) return false;
  if (settings->AddListener(this) != 0) return false;
  settings_ = std::move(settings);
  listening_ = true;
  return true;
}

void CProfileWatch::Unbind() {
  if (settings_ && listening_) settings_->RemoveListener(this);
  listening_ = false;
  settings_.Reset();
}

}  // namespace webgate
