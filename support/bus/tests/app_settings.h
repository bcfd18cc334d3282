// The tests' application settings object: both groups bound, and the root
// user's password as a typed setting.
#pragma once

#include "support/mb_connector.h"
#include "support/mb_settings.h"

namespace supporttest {

class AppSettings : public IVariableContainer {
 public:
  bool BindRootGroup(QVN::IBase* g) override {
    root.Assign(static_cast<QVN::MB::Group*>(g));
    password.Open("Password", root.Get(), "KVD_1.0/Security/Users/root");
    return true;
  }
  bool BindApplicationGroup(QVN::IBase* g) override {
    app.Assign(static_cast<QVN::MB::Group*>(g));
    return true;
  }
  void Unbind() override {
    ++unbinds;
    password.m_variable.Reset();
    root.Reset();
    app.Reset();
  }
  CKVDPtr<QVN::MB::Group> root, app;
  CMBSingleSetting password;
  int unbinds = 0;
};

}  // namespace supporttest
