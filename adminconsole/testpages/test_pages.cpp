// Pages of the console's test build: a settings page of type 9 (one field, Save through its
// own copy of the client).
#include "adminconsole/console.h"

namespace {

const char kTestPath[] = "/AdminWebConsole_1.0/Test Page/Value";

class TestSettingsPage : public ADMIN_WC::ViewWidget, public ADMIN_WC::MSSettingsClient {
 public:
  TestSettingsPage(const ADMIN_WC::MSSettingsClient& client, bool readOnly)
      : ADMIN_WC::ViewWidget(readOnly), ADMIN_WC::MSSettingsClient(client) {
    setStyleClass("testpage");
    edit_ = new Wt::WLineEdit(this);
    edit_->changed().connect(this, [this]() { SetChanged(); });
    auto* save = new Wt::WPushButton("Save", this);
    save->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnSave(); });
    result_ = new Wt::WText(Wt::WString(), Wt::PlainText, this);
    FillData();
  }

 private:
  void FillData() {
    std::string v;
    if (GetSetting(kTestPath, &v)) edit_->setText(v);
    ResetChanged();
  }
  void OnSave() {
    const std::uint32_t rc = SetSetting(kTestPath, edit_->text().toUTF8());
    result_->setText(Wt::WString("Save result " + std::to_string(rc)));
    if (rc == 0) ResetChanged();
  }
  Wt::WLineEdit* edit_;
  Wt::WText* result_;
};

const bool registered = [] {
  ADMIN_WC::PageBuilders()[9] = [](const ADMIN_WC::NodeData&, const ADMIN_WC::MSSettingsClient& client,
                                   bool readOnly) -> ADMIN_WC::ViewWidget* {
    return new TestSettingsPage(client, readOnly);
  };
  return true;
}();

}  // namespace
