// The dialog that asks for the store address of one more host, and the receiver of what
// it asks for.
#pragma once

#include <Wt/WDialog.h>

#include <string>

namespace ADMIN_WC {

class ISAHostTree;

// Receives the address the add-host dialog asks for.
class AddHostHandler {
 public:
  virtual ~AddHostHandler() = default;
  virtual ISAHostTree* AddHost(const std::string& address) = 0;
};

// Asks for the store address ("host:port") of one more host; shows itself and goes when
// closed. The field is marked while what it holds is no such address.
class AddHostDialog : public Wt::WDialog {
 public:
  explicit AddHostDialog(AddHostHandler* handler);
  // The address pattern: four numbers to 255 or a name of word characters and dots, then a
  // port of two to five digits.
  static const char* const kAddressPattern;

 private:
  void OnFinished(Wt::WDialog::DialogCode code);
  AddHostHandler* handler;
  Wt::WLineEdit* addressEdit;
};

}  // namespace ADMIN_WC
