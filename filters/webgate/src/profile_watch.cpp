/*
 * Holds at most one subscription to the settings group: Follow ends the former one before it tries
 * anew, so a failed Follow leaves none.
 */
#include "profile_watch.h"

namespace webgate {

CProfileWatch::~CProfileWatch() { Stop(); }

bool CProfileWatch::Follow(QVN::MB::Group* root) {
  Stop();
  if (!root) return false;
  CKVDPtr<QVN::MB::Group> application, settings;
  if (root->GetGroup(kApplication, application.Receive()) != 0 || !application) return false;
  if (application->GetGroup("Application Settings", settings.Receive()) != 0 || !settings) return false;
  if (settings->AddListener(this) != 0) {
    settings->RemoveListener(this);
    return false;
  }
  // Stored only after subscribing succeeded, so listening_ implies a held group.
  settings_ = std::move(settings);
  listening_ = true;
  return true;
}

void CProfileWatch::Stop() {
  // Must precede the Reset, which gives up the pointer; repeated calls do nothing.
  if (settings_ && listening_) settings_->RemoveListener(this);
  listening_ = false;
  settings_.Reset();
}

}  // namespace webgate
