/*
 * Supplies the console's shared widgets: a table view, an upload button and the link list of a
 * profile. The table divides its width among the visible columns by weight, and a right click on a
 * header leads through a menu to a dialog that shows or hides columns and then divides the width
 * again. The upload button lays a file control over a normal button, passes each result to its
 * handler and then puts a fresh control in place. Callbacks that can outlive the table check its
 * life token before they touch it.
 */
#include "adminconsole/widgets.h"

#include <Wt/WLayout.h>
#include <Wt/WSortFilterProxyModel.h>
#include <Wt/WStandardItemModel.h>

#include <vector>

#include "adminconsole/policy/consolehelpers.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"adminconsole/widgets.cpp";

void TraceError(const std::string& text) {
  // The level is checked first, so the conversion to wide text is only done when the line will be
  // written.
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, 0, QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale()));
}

// Deletes a finished dialog once its own event is done.
void DeleteLater(Wt::WWidget* w) {
  if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([w]() { delete w; }, w->lifeToken());
}

}  // namespace

// ================================================================== HeaderDelegate

HeaderDelegate::HeaderDelegate(TableView* t) : Wt::WItemDelegate(t), table(t) {}

Wt::WWidget* HeaderDelegate::update(Wt::WWidget* widget, const Wt::WModelIndex& index, int flags) {
  Wt::WWidget* w = Wt::WItemDelegate::update(widget, index, flags);
  // A cell updated in place keeps its one connection.
  if (w && w != widget) {
    TableView* t = table;
    w->mouseWentUp().connect(w, [t](const Wt::WMouseEvent& e) { t->OnHeaderMouseUp(e); });
  }
  return w;
}

// ================================================================== TableView

TableView::TableView() : Wt::WTableView(nullptr), headerDelegate(new HeaderDelegate(this)) {
  setAlternatingRowColors(true);
  setLayoutSizeAware(true);
  setHeaderItemDelegate(headerDelegate);
}

TableView::~TableView() = default;  // the delegate and the menu go with the view, their parent

// The first weight given for a column stays: emplace does not replace an entry. It counts from the
// next layout on.
void TableView::SetColumnWeight(int column, int weight) { columnWeights.emplace(column, weight); }

// Gives each visible column its weight's share of the width, less 20 for the table and 7 per
// column. With four visible columns, one of weight 3, and a width of 620, n is 4 + 2 = 6 and a
// share is 600 / 6 = 100, so the heavy column gets 293 and the others 93. The size is stored
// before the model is checked, because the column dialog uses it again later.
void TableView::layoutSizeChanged(int width, int height) {
  lastWidth = width;
  lastHeight = height;
  Wt::WAbstractItemModel* m = model();
  if (!m) return;
  const int columns = m->columnCount();
  int n = 0;
  for (int i = 0; i < columns; ++i)
    if (!isColumnHidden(i)) ++n;
  // Each visible column is already counted once, so a weight adds only what it has above 1.
  for (const auto& cw : columnWeights)
    if (!isColumnHidden(cw.first)) n += cw.second - 1;
  // With no visible column there is nothing to share out, and the division below would be by zero.
  if (n <= 0) return;
  for (int i = 0; i < columns; ++i) {
    if (isColumnHidden(i)) continue;
    auto it = columnWeights.find(i);
    const int w = it == columnWeights.end() ? 1 : it->second;
    // A table too narrow for its columns gives them no width rather than a negative one.
    const int px = w * ((width - 20) / n) - 7;
    setColumnWidth(i, Wt::WLength(px > 0 ? px : 0));
  }
}

void TableView::OnHeaderMouseUp(const Wt::WMouseEvent& event) {
  if (event.button != 2) return;  // the right button only
  if (!menu_) {
    menu_ = new Wt::WPopupMenu(this);
    menu_->addItem(Wt::WString::tr("Select Columns..."));
  }
  // The menu answers later, when the view may be gone; the token is tested before any member is
  // used.
  std::weak_ptr<void> self = lifeToken();
  menu_->exec(event, [this, self](Wt::WMenuItem* item) {
    if (self.expired() || !item) return;
    if (item->text().toUTF8() == Wt::WString::tr("Select Columns...").toUTF8()) OnSelectColumns();
  });
}

void TableView::OnSelectColumns() {
  auto* dialog = new Wt::WDialog(Wt::WString::tr("Select Columns"));
  dialog->resize("150px", "");
  auto* box = new Wt::WContainerWidget(dialog->contents());
  auto* layout = new Wt::WVBoxLayout();
  box->setLayout(layout);

  Wt::WAbstractItemModel* m = model();
  // Titles are read from the source model, while the column numbers are used on the view. This
  // works because a sort and filter proxy maps rows and leaves the columns as they are.
  if (auto* proxy = dynamic_cast<Wt::WSortFilterProxyModel*>(m)) m = proxy->sourceModel();
  std::vector<std::pair<int, Wt::WCheckBox*>> boxes;
  const int columns = m ? m->columnCount() : 0;
  for (int i = 0; i < columns; ++i) {
    // A header that throws costs only its own check box: the column stays out of the list, keeps
    // its present visibility, and the loop goes on.
    try {
      const Wt::WString title = Wt::asString(m->headerData(i, Wt::Horizontal, Wt::DisplayRole));
      if (title.empty()) continue;  // untitled columns are left as they are
      auto* check = new Wt::WCheckBox(title);
      check->setChecked(!isColumnHidden(i));
      layout->addWidget(check);
      boxes.emplace_back(i, check);
    } catch (const std::exception& e) {
      TraceError(e.what());
    } catch (...) {
      TraceError("Unknown fatal error!");
    }
  }
  auto* buttons = new Wt::WHBoxLayout();
  buttons->addStretch(1);
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"));
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"));
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  ok->clicked().connect(dialog, [dialog](const Wt::WMouseEvent&) { dialog->accept(); });
  cancel->clicked().connect(dialog, [dialog](const Wt::WMouseEvent&) { dialog->reject(); });

  std::weak_ptr<void> self = lifeToken();
  dialog->exec([this, self, dialog, boxes](Wt::WDialog::DialogCode code) {
    if (!self.expired() && code == Wt::WDialog::Accepted) {
      // The check boxes belong to the dialog, so they are read before it is set to be deleted.
      for (const auto& b : boxes) setColumnHidden(b.first, !b.second->isChecked());
      // Hiding a column does not change the size of the table, so the widths are worked out again
      // from the last known size.
      layoutSizeChanged(lastWidth, lastHeight);
    }
    DeleteLater(dialog);
  });
}

// ================================================================== UploadButton

namespace {
// The invisible file control lies over the button, as large as it, so that a click on what
// the user sees as the button opens the file chooser; the button looks hovered and pressed
// while the pointer is over the control.
void AddUploadRules() {
  Wt::WApplication* app = Wt::WApplication::instance();
  if (!app) return;
  // The rules are needed once per application; finding this selector shows that an earlier button
  // has added them.
  for (const auto& r : app->styleSheet().rules())
    if (r.first == ".fileupload") return;
  app->styleSheet().addRule(".fileupload", "opacity: 0; filter: alpha(opacity=0);");
  app->styleSheet().addRule(".uploadbutton", "position: relative; display: inline-block;");
  app->styleSheet().addRule(".uploadbutton > button", "min-width: 85px; min-height: 23px;");
  app->styleSheet().addRule(".uploadbutton > .uploadbox",
                            "position: absolute; left: 0; top: 0; right: 0; bottom: 0; overflow: hidden;");
  app->styleSheet().addRule(".uploadbutton > .uploadbox > .fileupload",
                            "position: absolute; left: 0; top: 0; width: 100%; height: 100%; margin: 0; "
                            "padding: 0; cursor: pointer;");
  app->styleSheet().addRule(".uploadbutton:hover > button:enabled", "border-color: #99CCFF #6699EE #6699EE #77AAFF;");
  app->styleSheet().addRule(".uploadbutton:active > button:enabled", "border-style: inset;");
}
}  // namespace

UploadButton::UploadButton(UploadHandler* h, const Wt::WString& caption, Wt::WContainerWidget* parent)
    : Wt::WContainerWidget(parent), handler(h) {
  setStyleClass("uploadbutton");
  button = new Wt::WPushButton(caption, this);
  uploadBox = new Wt::WContainerWidget(this);
  uploadBox->setStyleClass("uploadbox");
  AddUploadRules();
  // Under a disabled page the button only shows its caption.
  if (parent && !parent->isEnabled()) return;
  upload = new Wt::WFileUpload();
  Connect();
  upload->setStyleClass("fileupload");
  uploadBox->addWidget(upload);
}

// Must run for every new file control, since the signals belong to the control and not to the
// button. Choosing a file starts the upload at once and disables the button until Reset enables it
// again.
void UploadButton::Connect() {
  Wt::WFileUpload* u = upload;
  Wt::WPushButton* b = button;
  u->changed().connect(u, [u, b]() {
    u->upload();
    b->disable();
  });
  u->uploaded().connect(this, [this]() { OnUploaded(); });
  u->fileTooLarge().connect(this, [this](std::int64_t size) { OnTooLarge(size); });
}

// The handler is called before the reset, while the control that holds the spool file is still the
// current one.
void UploadButton::OnUploaded() {
  if (handler && upload) handler->OnFileUploaded(upload->spoolFileName(), upload->clientFileName());
  Reset();
}

// A refused file needs the reset too, or the button would stay disabled.
void UploadButton::OnTooLarge(std::int64_t size) {
  if (handler) handler->OnFileTooLarge(size);
  Reset();
}

// Swaps in a new control after each upload. If A is in use, the first reset retires A and installs
// B; the second deletes A, retires B and installs C, so at most one used control is kept.
void UploadButton::Reset() {
  // The used control is deleted at the next reset (or with the page), not inside its own
  // signal; its spool file goes with it.
  delete retired_;
  retired_ = upload;
  if (retired_) retired_->hide();
  upload = new Wt::WFileUpload();
  button->enable();
  Connect();
  upload->setStyleClass("fileupload");
  uploadBox->addWidget(upload);
}

// ================================================================== ProfileLinkList

ProfileLinkList::ProfileLinkList(ViewEventListener* l, bool ro) : LinkList(l, ro) {
  AddItem(Wt::WString::tr("Scanning"), "/icons/i-32-scanning.png");
  AddItem(Wt::WString::tr("Antispam"), "/icons/i-32-antispam.png");
  // The office control link depends on an installed component; the other three are added in any
  // case.
  if (IsInstalledComponentKey(kFirewallEditionKey))
    AddItem(Wt::WString::tr("Office control"), "/icons/i-32-office_control.png");
  AddItem(Wt::WString::tr("Filtering"), "/icons/i-32-filtering.png");
}

}  // namespace ADMIN_WC
