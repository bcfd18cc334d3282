// Follows the scanning service's settings (its profiles, groups and URL filtering, below
// "VexlorScanSrv_1.0/Application Settings"): any change there empties the verdict cache,
// whose verdicts were given under the settings before it.
#pragma once

#include <functional>

#include "msgbus/msgbus.h"
#include "support/kvd_ptr.h"

namespace webgate {

class CProfileWatch : public QVN::MB::GroupEventsListener {
 public:
  static constexpr const char* kApplication = "VexlorScanSrv_1.0";

  // changed: called on the bus's thread for each change.
  explicit CProfileWatch(std::function<void()> changed) : changed_(std::move(changed)) {}
  ~CProfileWatch() override;

  // Follows "<kApplication>/Application Settings" below the store's root group (only that
  // group is subscribed to); false when it cannot.
  bool Follow(QVN::MB::Group* root);
  void Stop();

  // QVN::MB::GroupEventsListener: every change is let pass and reported.
  bool OnChangingValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*) override { return true; }
  void OnChangeValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) override { changed_(); }
  bool OnCreatingGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override { return true; }
  void OnCreateGroup(QVN::MB::Group*, QVN::MB::Group*) override { changed_(); }
  bool OnRemovingGroup(QVN::MB::Group*, QVN::MB::Group*) override { return true; }
  void OnRemoveGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override { changed_(); }

 private:
  std::function<void()> changed_;
  CKVDPtr<QVN::MB::Group> settings_;
  bool listening_ = false;
};

}  // namespace webgate
