/*
 * Asks for the address of a host in a dialog and hands the accepted text to a handler. The
 * constructor builds the form and starts the dialog at once, so creating the object is all a
 * caller does. When the dialog ends, OnFinished passes on the address and arranges the object's
 * deletion, so it must be created with new.
 */
#include "adminconsole/addhostdialog.h"

#include <Wt/WApplication.h>
#include <Wt/WLayout.h>
#include <Wt/WValidator.h>
#include <Wt/WWidget.h>

namespace ADMIN_WC {

const char* const AddHostDialog::kAddressPattern =
    "(^([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\.([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\."
    "([01]?\\d\\d?|2[0-4]\\d|25[0-5])\\:[0-9]{2,5}$)|(^[\\w\\.\\d]+\\:[0-9]{2,5}$)";

AddHostDialog::AddHostDialog(AddHostHandler* h) : Wt::WDialog(Wt::WString::tr("Add host")), handler(h) {
  resize("300px", "");
  addressEdit = new Wt::WLineEdit();
  auto* validator = new Wt::WRegExpValidator(kAddressPattern, this);
  validator->setMandatory(true);
  addressEdit->setValidator(validator);
  auto* grid = new Wt::WGridLayout();
  grid->addWidget(new Wt::WText(Wt::WString::tr("Address")), 0, 0);
  grid->addWidget(addressEdit, 0, 1);
  auto* buttons = new Wt::WContainerWidget();
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  ok->clicked().connect(this, [this](const Wt::WMouseEvent&) { accept(); });
  enterPressed().connect(this, [this]() { accept(); });
  cancel->clicked().connect(this, [this](const Wt::WMouseEvent&) { reject(); });
  addressEdit->setFocus();
  grid->addWidget(buttons, 1, 0, 1, 3);
  grid->setColumnStretch(1, 1);
  contents()->setLayout(grid);
  exec([this](Wt::WDialog::DialogCode code) { OnFinished(code); });
}

void AddHostDialog::OnFinished(Wt::WDialog::DialogCode code) {
  const std::string address = addressEdit->text().toUTF8();
  // Deletion is posted because this call still runs inside the dialog's own finish callback.
  if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([this]() { delete this; }, lifeToken());
  if (code == Wt::WDialog::Accepted && handler) handler->AddHost(address);
}

}  // namespace ADMIN_WC
