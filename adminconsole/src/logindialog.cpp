#include "adminconsole/logindialog.h"

#include <Wt/WApplication.h>
#include <Wt/WWidget.h>

#include "adminconsole/console.h"

namespace ADMIN_WC {

LoginDialog::LoginDialog(AuthHandler* h) : Wt::WDialog(Wt::WString::tr("Login")), handler(h) {
  resize("300px", "");
  // A reload of a logged-in page starts a new session: the first log-in says why it asks.
  Wt::WApplication* app = Wt::WApplication::instance();
  auto* console = dynamic_cast<ISAConsole*>(app);
  if (app && app->environment().reloadedAfterLogIn() && console && console->tree() &&
      !console->tree()->FindNode("/" + LocalHostName())) {
    auto* why = new Wt::WText(Wt::WString::tr("Session ended by reload"), contents());
    why->setStyleClass("login-reason");
  }
  auto* grid = new Wt::WContainerWidget(contents());
  grid->setStyleClass("login-grid");
  auto* row1 = new Wt::WContainerWidget(grid);
  new Wt::WText(Wt::WString::tr("User:"), row1);
  userEdit = new Wt::WLineEdit(row1);
  auto* row2 = new Wt::WContainerWidget(grid);
  new Wt::WText(Wt::WString::tr("Password:"), row2);
  passwordEdit = new Wt::WLineEdit(row2);
  passwordEdit->setEchoMode(Wt::WLineEdit::Password);
  auto* buttons = new Wt::WContainerWidget(grid);
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  ok->clicked().connect(this, [this](const Wt::WMouseEvent&) { accept(); });
  cancel->clicked().connect(this, [this](const Wt::WMouseEvent&) { reject(); });
  enterPressed().connect(this, [this]() { accept(); });
  userEdit->setFocus();
  exec([this](Wt::WDialog::DialogCode code) { OnFinished(code); });
}

void LoginDialog::OnFinished(Wt::WDialog::DialogCode code) {
  // The password goes to the handler only; the dialog goes once this event is done.
  const std::string user = userEdit->text().toUTF8();
  const std::string password = passwordEdit->text().toUTF8();
  passwordEdit->setText("");
  if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([this]() { delete this; }, lifeToken());
  if (code == Wt::WDialog::Accepted)
    handler->OnAuthorization(user, password);
  else
    handler->OnCancel();
}

}  // namespace ADMIN_WC
