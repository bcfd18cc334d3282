// The login dialog of a host and the receiver of what it asks for.
#pragma once

#include <Wt/WDialog.h>

#include <string>

namespace ADMIN_WC {

class AuthHandler {
 public:
  virtual ~AuthHandler() = default;
  virtual void OnAuthorization(const std::string& user, const std::string& password) = 0;
  virtual void OnCancel() = 0;
};

class LoginDialog : public Wt::WDialog {
 public:
  explicit LoginDialog(AuthHandler* handler);

 private:
  void OnFinished(Wt::WDialog::DialogCode code);
  AuthHandler* handler;
  Wt::WLineEdit* userEdit;
  Wt::WLineEdit* passwordEdit;
};

}  // namespace ADMIN_WC
