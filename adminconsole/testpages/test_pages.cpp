// Pages of the console's test build: a settings page of type 9 (one field, Save through its
// own copy of the client), with a table of four columns (the last untitled) and an upload
// button that shows what arrived.
#include <Wt/WStandardItemModel.h>

#include <fstream>
#include <sstream>

#include "adminconsole/console.h"
#include "adminconsole/widgets.h"

namespace {

const char kTestPath[] = "/AdminWebConsole_1.0/Test Page/Value";

// The constructor builds the widgets and loads the stored value. From then on an edit marks the
// page as changed, and the mark stays until a Save succeeds.
class TestSettingsPage : public ADMIN_WC::ViewWidget, public ADMIN_WC::MSSettingsClient, public ADMIN_WC::UploadHandler {
 public:
  TestSettingsPage(const ADMIN_WC::MSSettingsClient& client, bool readOnly)
      : ADMIN_WC::ViewWidget(readOnly), ADMIN_WC::MSSettingsClient(client) {
    setStyleClass("testpage");
    edit_ = new Wt::WLineEdit(this);
    edit_->changed().connect(this, [this]() { SetChanged(); });
    auto* save = new Wt::WPushButton("Save", this);
    save->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnSave(); });
    result_ = new Wt::WText(Wt::WString(), Wt::PlainText, this);
    // The four columns must exist before their headers are set; the rows are appended afterwards.
    auto* model = new Wt::WStandardItemModel(0, 4, this);
    const char* titles[] = {"Name", "Kind", "Text", ""};
    for (int c = 0; c < 4; ++c) model->setHeaderData(c, Wt::WString(titles[c]));
    for (int r = 0; r < 3; ++r)
      model->appendRow({new Wt::WStandardItem("n" + std::to_string(r)), new Wt::WStandardItem("k"),
                        new Wt::WStandardItem("t"), new Wt::WStandardItem("x")});
    table_ = new ADMIN_WC::TableView();
    table_->setModel(model);
    // Columns 0 and 3 get no weight and count as 1, so the weights add up to 8. At a width of 620
    // a unit is 600 / 8 = 75, and with 7 px taken off each column the widths are 68, 143, 293 and
    // 68.
    table_->SetColumnWeight(1, 2);
    table_->SetColumnWeight(2, 4);
    table_->SetColumnWeight(2, 9);  // the first weight stays
    addWidget(table_);
    new ADMIN_WC::UploadButton(this, Wt::WString("Import"), this);
    // Plain text, because the file's name and content come from the browser and must not be read
    // as markup.
    uploaded_ = new Wt::WText(Wt::WString(), Wt::PlainText, this);
    FillData();
  }

  void OnFileUploaded(const std::string& spool, const Wt::WString& name) override {
    std::ifstream in(spool, std::ios::binary);
    std::ostringstream data;
    // An empty file inserts nothing, so the message then ends after the name.
    data << in.rdbuf();
    uploaded_->setText(Wt::WString("uploaded " + name.toUTF8() + " " + data.str()));
  }
  void OnFileTooLarge(std::int64_t size) override { uploaded_->setText(Wt::WString("too large " + std::to_string(size))); }

 private:
  void FillData() {
    std::string v;
    // Without a stored value the field stays empty, and the page still starts as unchanged.
    if (GetSetting(kTestPath, &v)) edit_->setText(v);
    ResetChanged();
  }
  void OnSave() {
    const std::uint32_t rc = SetSetting(kTestPath, edit_->text().toUTF8());
    result_->setText(Wt::WString("Save result " + std::to_string(rc)));
    // After a failed save the mark stays, so the edit still counts as unsaved and Save can be
    // tried again.
    if (rc == 0) ResetChanged();
  }
  Wt::WLineEdit* edit_;
  Wt::WText* result_;
  ADMIN_WC::TableView* table_;
  Wt::WText* uploaded_;
};

// The initializer is run for its side effect, while the library loads; the flag only gives it
// something to initialize.
const bool registered = [] {
  ADMIN_WC::PageBuilders()[9] = [](const ADMIN_WC::NodeData&, const ADMIN_WC::MSSettingsClient& client,
                                   bool readOnly) -> ADMIN_WC::ViewWidget* {
    return new TestSettingsPage(client, readOnly);
  };
  return true;
}();

}  // namespace
