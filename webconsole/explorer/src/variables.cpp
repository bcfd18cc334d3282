#include "explorer/variables.h"

#include <Wt/WApplication.h>
#include <Wt/WValidator.h>

#include <exception>
#include <sstream>

#include "explorer/display.h"

namespace QVN {
namespace WC {

const char* const PasswordMask = "*********************";

// ---------------------------------------------------------------- variable creation dialog

namespace {
const char* const kTypeNames[] = {"Int32", "Int64", "UInt32", "UInt64", "Float", "Double",
                                  "String", "Boolean", "Time", "Binary", "Password"};
const char kNumberPattern[] = "\\A\\s*[-+]?(\\d+\\.?\\d*|\\.\\d+)([eE][-+]?\\d+)?\\s*\\Z";
const char HexBytesPattern[] =
    "(\\A([\\da-fA-F]{2})?\\Z)|(\\A([\\da-fA-F]{2}\\s)+([\\da-fA-F]{2}){1}\\Z)";

// Stream extraction: leading blanks skipped, trailing characters ignored, 0 when no number.
template <class T>
T ReadNumber(const std::string& text) {
  T v = 0;
  std::istringstream in(text);
  in >> v;
  return in.fail() ? T(0) : v;
}
}  // namespace

VariableEditDialog::VariableEditDialog(CreateVariableHandler* handler, std::weak_ptr<void> guard)
    : Wt::WDialog("Add new variable..."), handler_(handler), guard_(std::move(guard)) {
  resize("300px", "");
  auto row = [this](const char* label) {
    auto* r = new Wt::WContainerWidget(contents());
    r->setFlow(Wt::Horizontal);
    new Wt::WText(label, Wt::PlainText, r);
    return r;
  };
  nameEdit_ = new Wt::WLineEdit("NewVariable", row("Name:"));
  attributesBox_ = new Wt::WComboBox(row("Attributes:"));
  attributesBox_->addItem("Default");
  attributesBox_->addItem("Shared");
  attributesBox_->setCurrentIndex(0);
  typeBox_ = new Wt::WComboBox(row("Type:"));
  for (const char* t : kTypeNames) typeBox_->addItem(t);
  typeBox_->setCurrentIndex(0);
  valueEdit_ = new Wt::WLineEdit(row("Value:"));
  booleanBox_ = new Wt::WComboBox(row("Boolean value:"));
  booleanBox_->addItem("True");
  booleanBox_->addItem("False");
  booleanBox_->setCurrentIndex(0);
  auto spin = [&](const char* label, int max) {
    auto* b = new Wt::WSpinBox(row(label));
    b->setRange(0, max);
    return b;
  };
  hoursBox_ = spin("Hours value:", 23);
  minutesBox_ = spin("Minutes value:", 59);
  secondsBox_ = spin("Seconds value:", 59);
  datePicker_ = new Wt::WDatePicker(row("Date value:"));
  datePicker_->setFormat(DateFormat);
  auto* dateCheck = new Wt::WRegExpValidator("\\A\\d\\d\\.\\d\\d\\.\\d\\d\\d\\d\\Z");
  dateCheck->setMandatory(true);
  datePicker_->lineEdit()->setValidator(dateCheck);
  OnTypeChanged();
  typeBox_->changed().connect(this, [this]() { OnTypeChanged(); });
  auto* append = new Wt::WPushButton("Append", footer());
  auto* cancel = new Wt::WPushButton("Cancel", footer());
  append->clicked().connect(this, [this](const Wt::WMouseEvent&) { accept(); });
  cancel->clicked().connect(this, [this](const Wt::WMouseEvent&) { reject(); });
  enterPressed().connect(this, [this]() { accept(); });
  nameEdit_->setFocus();
  exec([this](DialogCode code) { OnFinished(code); });
}

void VariableEditDialog::OnTypeChanged() {
  valueEdit_->setText("");
  const int type = typeBox_->currentIndex();
  Wt::WValidator* check = nullptr;
  switch (type) {
    case 0: check = new Wt::WIntValidator(-2147483647LL, 2147483647LL); break;
    case 2: check = new Wt::WIntValidator(0, 4294967295LL); break;
    case 1: case 3: case 4: case 5: check = new Wt::WRegExpValidator(kNumberPattern); break;
    case 9: check = new Wt::WRegExpValidator(HexBytesPattern); break;
    default: break;
  }
  if (check) check->setMandatory(true);
  valueEdit_->setValidator(check);
  valueEdit_->setEchoMode(type == 10 ? Wt::WLineEdit::Password : Wt::WLineEdit::Normal);
  const bool time = type == 8;
  valueEdit_->setDisabled(type == 7 || time);
  booleanBox_->setDisabled(type != 7);
  for (Wt::WSpinBox* b : {hoursBox_, minutesBox_, secondsBox_}) {
    if (time) b->setText("0");
    b->setDisabled(!time);
  }
  datePicker_->setDisabled(!time);
}

void VariableEditDialog::Close() {
  if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([this]() { delete this; }, lifeToken());
}

void VariableEditDialog::OnFinished(DialogCode code) {
  const std::string name = nameEdit_->text().toUTF8();
  if (code != Accepted || name.empty() || guard_.expired()) {
    Close();
    return;
  }
  const std::uint32_t attributes = attributesBox_->currentIndex() == 1 ? 16 : 0;
  const std::string text = valueEdit_->text().toUTF8();
  std::string error;
  switch (typeBox_->currentIndex()) {
    case 0: handler_->OnCreateInt32(name, ReadNumber<std::int32_t>(text), attributes); break;
    case 1: handler_->OnCreateInt64(name, ReadNumber<std::int64_t>(text), attributes); break;
    case 2: handler_->OnCreateUInt32(name, ReadNumber<std::uint32_t>(text), attributes); break;
    case 3: handler_->OnCreateUInt64(name, ReadNumber<std::uint64_t>(text), attributes); break;
    case 4: handler_->OnCreateFloat(name, ReadNumber<float>(text), attributes); break;
    case 5: handler_->OnCreateDouble(name, ReadNumber<double>(text), attributes); break;
    case 6: handler_->OnCreateString(name, text, attributes); break;
    case 7: handler_->OnCreateBoolean(name, booleanBox_->currentIndex() == 0, attributes); break;
    case 8: {
      const Wt::WDate date = datePicker_->date();
      if (!date.isValid()) {
        error = "Invalid data format!";
        break;
      }
      const std::int64_t secs = date.toDays() * 86400LL + ReadNumber<std::int64_t>(hoursBox_->text().toUTF8()) * 3600LL +
                                ReadNumber<std::int64_t>(minutesBox_->text().toUTF8()) * 60LL +
                                ReadNumber<std::int64_t>(secondsBox_->text().toUTF8());
      handler_->OnCreateTime(name, secs, attributes);
      break;
    }
    case 9: {
      std::string bytes;
      if (!DecodeBinary(text, &bytes)) {
        error = "Invalid data format! Example: \"0f 0d 9d 88 6a\"";
        break;
      }
      handler_->OnCreateBinary(name, bytes, attributes);
      break;
    }
    case 10: handler_->OnCreatePassword(name, text, attributes); break;
    default: break;
  }
  // The dialog has closed; the error box is the last thing it shows.
  if (!error.empty()) ShowErrorBox(error);
  Close();
}

void VariablesView::ShowCreateDialog() {
  if (!client_) return;
  new VariableEditDialog(this, lifeToken());
}

void VariablesView::Created(std::uint32_t rc) {
  if (rc) ShowErrorBox("Cannot create variable!" + ResultText(rc));
  LoadGroup(client_, groupPath_);
}

#define VXL_CREATE(Op, T, Call)                                                                  \
  void VariablesView::Op(const std::string& name, T value, std::uint32_t attributes) {          \
    if (!client_) return;                                                                        \
    const std::string path = groupPath_ + name;                                                       \
    const char* p = path.c_str();                                                                \
    Created(Call);                                                                               \
  }
VXL_CREATE(OnCreateInt32, std::int32_t, client_->SetInt32Value(p, value, attributes))
VXL_CREATE(OnCreateInt64, std::int64_t, client_->SetInt64Value(p, value, attributes))
VXL_CREATE(OnCreateUInt32, std::uint32_t, client_->SetUInt32Value(p, value, attributes))
VXL_CREATE(OnCreateUInt64, std::uint64_t, client_->SetUInt64Value(p, value, attributes))
VXL_CREATE(OnCreateFloat, float, client_->SetFloatValue(p, value, attributes))
VXL_CREATE(OnCreateDouble, double, client_->SetDoubleValue(p, value, attributes))
VXL_CREATE(OnCreateBoolean, bool, client_->SetBooleanValue(p, value ? 1 : 0, attributes))
VXL_CREATE(OnCreateString, const std::string&, client_->SetStringValue(p, value.c_str(), attributes))
VXL_CREATE(OnCreatePassword, const std::string&, client_->SetPasswordValue(p, value.c_str(), attributes))
VXL_CREATE(OnCreateBinary, const std::string&,
           client_->SetBinaryValue(p, value.data(), static_cast<std::uint32_t>(value.size()), attributes))
#undef VXL_CREATE

void VariablesView::OnCreateTime(const std::string& name, std::int64_t value, std::uint32_t attributes) {
  if (!client_) return;
  // Entered in the host's local time; stored in UTC.
  std::uint64_t now = 0;
  std::int32_t offset = 0;
  std::uint32_t rc = client_->GetServerTime(&now, &offset);
  if (rc == 0) {
    const std::int64_t stored = value - std::int64_t(offset) * 3600;
    rc = client_->SetTimeValue((groupPath_ + name).c_str(), static_cast<std::uint64_t>(stored < 0 ? 0 : stored), attributes);
  }
  Created(rc);
}

// ---------------------------------------------------------------- time dialog

TimeEditDialog::TimeEditDialog(const std::string& path, std::uint32_t attributes, std::int64_t value,
                               GetTimeHandler* handler, std::weak_ptr<void> guard)
    : Wt::WDialog("Edit time value...") {
  resize("300px", "");
  auto row = [this](const char* label) {
    auto* r = new Wt::WContainerWidget(contents());
    r->setFlow(Wt::Horizontal);
    new Wt::WText(label, Wt::PlainText, r);
    return r;
  };
  long long days = value / 86400, secs = value % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  auto spin = [&](const char* label, int max, long long v) {
    auto* b = new Wt::WSpinBox(row(label));
    b->setRange(0, max);
    b->setText(std::to_string(v));
    return b;
  };
  Wt::WSpinBox* hours = spin("Hours value:", 23, secs / 3600);
  Wt::WSpinBox* minutes = spin("Minutes value:", 59, secs / 60 % 60);
  Wt::WSpinBox* seconds = spin("Seconds value:", 59, secs % 60);
  auto* date = new Wt::WDatePicker(row("Date value:"));
  date->setFormat(DateFormat);
  auto* check = new Wt::WRegExpValidator("\\A\\d\\d\\.\\d\\d\\.\\d\\d\\d\\d\\Z");
  check->setMandatory(true);
  date->lineEdit()->setValidator(check);
  date->setDate(Wt::WDate::fromDays(days));
  auto* append = new Wt::WPushButton("Append", footer());
  auto* cancel = new Wt::WPushButton("Cancel", footer());
  append->clicked().connect(this, [this](const Wt::WMouseEvent&) { accept(); });
  cancel->clicked().connect(this, [this](const Wt::WMouseEvent&) { reject(); });
  enterPressed().connect(this, [this]() { accept(); });
  hours->setFocus();
  exec([this, path, attributes, handler, guard, hours, minutes, seconds, date](DialogCode code) {
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([this]() { delete this; }, lifeToken());
    if (code != Accepted || guard.expired()) return;
    const Wt::WDate d = date->date();
    if (!d.isValid()) {
      ShowErrorBox("Invalid data format!");
      return;
    }
    const std::int64_t t = d.toDays() * 86400LL + ReadNumber<std::int64_t>(hours->text().toUTF8()) * 3600LL +
                           ReadNumber<std::int64_t>(minutes->text().toUTF8()) * 60LL +
                           ReadNumber<std::int64_t>(seconds->text().toUTF8());
    handler->OnTimeEdited(path, attributes, t);
  });
}

void VariablesView::OnTimeEdited(const std::string& path, std::uint32_t attributes, std::int64_t time) {
  if (!client_) return;
  // Shown and entered in the host's time; stored in UTC.
  std::uint64_t now = 0;
  std::int32_t offset = 0;
  std::uint32_t rc = client_->GetServerTime(&now, &offset);
  if (rc == 0) {
    const std::int64_t stored = time - std::int64_t(offset) * 3600;
    rc = client_->SetTimeValue(path.c_str(), static_cast<std::uint64_t>(stored < 0 ? 0 : stored), attributes);
  }
  if (rc) ShowErrorBox("Cannot set time variable!" + ResultText(rc));
  LoadGroup(client_, groupPath_);
}


// ---------------------------------------------------------------- password and remove dialogs

PasswordEditDialog::PasswordEditDialog(const std::string& path, std::uint32_t attributes,
                                       GetPasswordHandler* handler, std::weak_ptr<void> guard)
    : Wt::WDialog("Change password variable value...") {
  resize("300px", "");
  auto row = [this](const char* label) {
    auto* r = new Wt::WContainerWidget(contents());
    r->setFlow(Wt::Horizontal);
    new Wt::WText(label, Wt::PlainText, r);
    auto* e = new Wt::WLineEdit(r);
    e->setEchoMode(Wt::WLineEdit::Password);
    return e;
  };
  Wt::WLineEdit* password = row("Password:");
  Wt::WLineEdit* confirmation = row("Confirm password:");
  auto* ok = new Wt::WPushButton("Ok", footer());
  auto* cancel = new Wt::WPushButton("Cancel", footer());
  ok->clicked().connect(this, [this](const Wt::WMouseEvent&) { accept(); });
  cancel->clicked().connect(this, [this](const Wt::WMouseEvent&) { reject(); });
  enterPressed().connect(this, [this]() { accept(); });
  password->setFocus();
  exec([this, path, attributes, handler, guard, password, confirmation](DialogCode code) {
    const std::string p = password->text().toUTF8(), c = confirmation->text().toUTF8();
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([this]() { delete this; }, lifeToken());
    if (code == Accepted && !guard.expired()) handler->OnPasswordEdited(path, attributes, p, c);
  });
}

DeleteVariableDialog::DeleteVariableDialog(DeleteVariableHandler* handler, std::weak_ptr<void> guard)
    : Wt::WDialog("Delete variable...") {
  resize("300px", "");
  new Wt::WText("Are you sure?", Wt::PlainText, contents());
  auto* ok = new Wt::WPushButton("Ok", footer());
  auto* cancel = new Wt::WPushButton("Cancel", footer());
  ok->clicked().connect(this, [this](const Wt::WMouseEvent&) { accept(); });
  cancel->clicked().connect(this, [this](const Wt::WMouseEvent&) { reject(); });
  enterPressed().connect(this, [this]() { accept(); });
  exec([this, handler, guard](DialogCode code) {
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([this]() { delete this; }, lifeToken());
    if (code == Accepted && !guard.expired()) handler->OnDeleteConfirmed();
  });
}

// ---------------------------------------------------------------- model and cell editors

std::string VariablesModel::mimeType() const { return "application/x-computers-pSelection"; }

VariableItemDelegate::VariableItemDelegate(VariablesView* view, Wt::WObject* parent)
    : Wt::WItemDelegate(parent), view_(view) {}

Wt::WWidget* VariableItemDelegate::createEditor(const Wt::WModelIndex& index, int) const {
  view_->SetSorting(false);
  auto* container = new Wt::WContainerWidget();
  container->setStyleClass("Wt-editor");
  container->setFlow(Wt::Horizontal);
  Wt::WFormWidget* input = CreateCellEditor(index, container);
  if (!input) {
    // Not a cell the table makes editable; nothing opens.
    delete container;
    view_->SetSorting(true);
    return nullptr;
  }
  input->enterPressed().connect(container, [this, container]() { CloseEditor(container, true); });
  input->escapePressed().connect(container, [this, container]() { CloseEditor(container, false); });
  input->blurred().connect(container, [this, container]() { CloseEditor(container, false); });
  input->setFocus();
  return container;
}

Wt::WFormWidget* VariableItemDelegate::CreateCellEditor(const Wt::WModelIndex& index,
                                                        Wt::WContainerWidget* container) const {
  const std::string text = Wt::asString(index.data(Wt::EditRole)).toUTF8();
  auto combo = [&](const char* first, const char* second) {
    auto* box = new Wt::WComboBox(container);
    box->addItem(first);
    box->addItem(second);
    box->setCurrentIndex(text == first ? 0 : 1);
    return box;
  };
  switch (index.column()) {
    case 0:
      view_->SetEditedName(text);
      return new Wt::WLineEdit(text, container);
    case 2: {
      const std::string name = Wt::asString(index.sibling(index.row(), 0).data(Wt::EditRole)).toUTF8();
      const std::int32_t type = view_->GetVariableType(name);
      if (type >= 0 && type <= 6) return new Wt::WLineEdit(text, container);
      if (type == 7) return combo("True", "False");
      if (type == 9) {
        auto* edit = new Wt::WLineEdit(text, container);
        auto* check = new Wt::WRegExpValidator(HexBytesPattern);
        check->setMandatory(true);
        edit->setValidator(check);
        return edit;
      }
      return nullptr;
    }
    case 3:
      return combo("Default", "Shared");
    default:
      return nullptr;
  }
}

void VariableItemDelegate::CloseEditor(Wt::WWidget* editor, bool save) const {
  std::weak_ptr<void> alive = view_->lifeToken();
  const_cast<VariableItemDelegate*>(this)->closeEditor_.emit(editor, save);
  if (!alive.expired()) view_->SetSorting(true);
}

boost::any VariableItemDelegate::editState(Wt::WWidget* editor) const {
  auto* container = dynamic_cast<Wt::WContainerWidget*>(editor);
  Wt::WWidget* first = container && container->count() > 0 ? container->widget(0) : nullptr;
  if (auto* edit = dynamic_cast<Wt::WLineEdit*>(first)) return boost::any(edit->text());
  if (auto* box = dynamic_cast<Wt::WComboBox*>(first)) return boost::any(box->currentText());
  return boost::any(Wt::WString());
}

void VariableItemDelegate::setEditState(Wt::WWidget* editor, const boost::any& state) const {
  auto* container = dynamic_cast<Wt::WContainerWidget*>(editor);
  Wt::WWidget* first = container && container->count() > 0 ? container->widget(0) : nullptr;
  if (auto* edit = dynamic_cast<Wt::WLineEdit*>(first)) edit->setText(Wt::asString(state));
}

// ---------------------------------------------------------------- variables view

VariablesView::VariablesView(Wt::WContainerWidget* parent) : Wt::WTableView(parent) {
  addStyleClass("variablesview");
  model_ = new VariablesModel(this);
  SetupColumns();
  sortModel_ = new Wt::WSortFilterProxyModel(this);
  sortModel_->setSourceModel(model_);
  sortModel_->setDynamicSortFilter(true);
  sortModel_->setFilterKeyColumn(0);
  sortModel_->setFilterRole(Wt::UserRole);
  // Connected after the sorted model, so that a handler that changes the rows runs last.
  model_->dataChanged().connect(this, [this](Wt::WModelIndex topLeft, Wt::WModelIndex) { OnDataChanged(topLeft); });
  // The browser shows no menu of its own over the table.
  setAttributeValue("oncontextmenu", "event.cancelBubble = true; event.returnValue = false; return false;");
  setAlternatingRowColors(true);
  setModel(sortModel_);
  setSelectionMode(Wt::ExtendedSelection);
  setEditTriggers(Wt::WAbstractItemView::SingleClicked);
  delegate_ = new VariableItemDelegate(this, this);
  setItemDelegate(delegate_);
  sortByColumn(0, Wt::AscendingOrder);
  doubleClicked().connect(this, [this](Wt::WModelIndex index, Wt::WMouseEvent) { OnDoubleClicked(index); });
  mouseWentUp().connect(this, [this](Wt::WModelIndex index, Wt::WMouseEvent e) { OnMouseWentUp(index, e); });
}

VariablesView::~VariablesView() {
  ClosePopup();
  ReleaseValues();
  setModel(nullptr);
}

void VariablesView::ReleaseValues() {
  for (auto& e : entries_)
    if (e.second.value) e.second.value->Release();
  entries_.clear();
}

void VariablesView::SetupColumns() {
  model_->clear();
  ReleaseValues();
  model_->insertColumns(0, 4);
  const char* const headers[] = {"Name", "Type", "Value", "Attributes"};
  for (int c = 0; c < 4; ++c) model_->setHeaderData(c, Wt::Horizontal, boost::any(Wt::WString(headers[c])));
  setColumnWidth(0, Wt::WLength(300));
  setColumnWidth(1, Wt::WLength(80));
  setColumnWidth(2, Wt::WLength(300));
}

void VariablesView::SetSorting(bool on) {
  const bool was = sortModel_->dynamicSortFilter();
  setSortingEnabled(on);
  sortModel_->setDynamicSortFilter(on);
  // Rows changed while sorting was off take their places again (selection and editors stay).
  if (on && !was && sortModel_->sortColumn() >= 0) sortModel_->sort(sortModel_->sortColumn(), sortModel_->sortOrder());
}

void VariablesView::Clear() {
  ClosePopup();
  loading_ = true;
  SetupColumns();
  loading_ = false;
  client_ = nullptr;
  groupPath_.clear();
}

void VariablesView::LoadGroup(MS::SyncClient* client, const std::string& groupPath) {
  loading_ = true;
  client_ = client;
  groupPath_ = groupPath;
  ClosePopup();
  SetupColumns();
  MS::StringList* list = nullptr;
  if (client && client->GetVariablesList(groupPath.c_str(), &list) == 0 && list) {
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      const std::string name = list->GetItem(i) ? list->GetItem(i) : "";
      const std::string path = groupPath + name;
      MS::Value* v = nullptr;
      if (client->GetValue(path.c_str(), &v) != 0 || !v) continue;
      const std::int32_t type = v->GetType();
      const std::uint32_t attributes = v->GetAttributes();
      auto* nameItem = new Wt::WStandardItem(Wt::WString(name));
      auto* typeItem = new Wt::WStandardItem(Wt::WString(type < 0 ? std::string() : ValueTypeName(type)));
      auto* valueItem = new Wt::WStandardItem(Wt::WString(type == 10 ? std::string(PasswordMask) : ValueText(v, client)));
      auto* attributesItem = new Wt::WStandardItem(Wt::WString(AttributeName(attributes)));
      for (Wt::WStandardItem* it : {nameItem, typeItem, valueItem, attributesItem}) it->setEditable(false);
      if (attributes == 0 || attributes == 16) {
        nameItem->setEditable(type != 10);
        valueItem->setEditable(type != 10 && type != 8);
        attributesItem->setEditable(true);
      }
      model_->appendRow(std::vector<Wt::WStandardItem*>{nameItem, typeItem, valueItem, attributesItem});
      VariableEntry& e = entries_[name];
      if (e.value) e.value->Release();  // a name listed twice keeps its last value
      e.path = path;
      e.value = v;
    }
    list->Release();
  }
  loading_ = false;
  SetSorting(true);
}

VariablesView::VariableEntry* VariablesView::Find(const std::string& name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::int32_t VariablesView::GetVariableType(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() || !it->second.value ? -1 : it->second.value->GetType();
}

std::string VariablesView::NameAt(const Wt::WModelIndex& sortIndex) const {
  if (!sortIndex.isValid()) return std::string();
  return Wt::asString(sortIndex.sibling(sortIndex.row(), 0).data(Wt::EditRole)).toUTF8();
}

void VariablesView::PutBack(const Wt::WModelIndex& index, const std::string& text) {
  const bool was = loading_;
  loading_ = true;
  model_->setData(index, boost::any(Wt::WString(text)), Wt::EditRole);
  loading_ = was;
}

void VariablesView::ReloadLater(const std::string& groupPath) {
  // The change being handled runs inside the edited item's notification: the rows are
  // replaced only after it.
  MS::SyncClient* client = client_;
  if (Wt::WApplication* a = Wt::WApplication::instance())
    a->post([this, client, groupPath]() {
      if (client_ == client) LoadGroup(client, groupPath);
    }, lifeToken());
}

void VariablesView::OnDataChanged(const Wt::WModelIndex& index) {
  if (loading_ || !index.isValid()) return;
  switch (index.column()) {
    case 0: RenameVariable(index); break;
    case 2: ChangeValue(index); break;
    case 3: ChangeAttributes(index); break;
    default: break;
  }
}

namespace {
// Writes the held value under another path with its attributes (6 when its type is not
// copied).
std::uint32_t CopyValue(MS::SyncClient* client, MS::Value* v, const std::string& path) {
  const char* p = path.c_str();
  const std::uint32_t a = v->GetAttributes();
  std::uint32_t rc = 6;
  switch (v->GetType()) {
    case 0: { std::int32_t x = 0; rc = v->GetInt32(&x); if (!rc) rc = client->SetInt32Value(p, x, a); break; }
    case 1: { std::int64_t x = 0; rc = v->GetInt64(&x); if (!rc) rc = client->SetInt64Value(p, x, a); break; }
    case 2: { std::uint32_t x = 0; rc = v->GetUInt32(&x); if (!rc) rc = client->SetUInt32Value(p, x, a); break; }
    case 3: { std::uint64_t x = 0; rc = v->GetUInt64(&x); if (!rc) rc = client->SetUInt64Value(p, x, a); break; }
    case 4: { float x = 0; rc = v->GetFloat(&x); if (!rc) rc = client->SetFloatValue(p, x, a); break; }
    case 5: { double x = 0; rc = v->GetDouble(&x); if (!rc) rc = client->SetDoubleValue(p, x, a); break; }
    case 6: {
      const char* x = nullptr;
      rc = v->GetString(&x);
      if (!rc) rc = client->SetStringValue(p, x ? x : "", a);
      break;
    }
    case 7: { std::uint8_t x = 0; rc = v->GetBoolean(&x); if (!rc) rc = client->SetBooleanValue(p, x, a); break; }
    case 8: { std::uint64_t x = 0; rc = v->GetTime(&x); if (!rc) rc = client->SetTimeValue(p, x, a); break; }
    case 9: {
      const char* d = nullptr;
      std::uint32_t n = 0;
      rc = v->GetBinary(&d, &n);
      if (!rc) rc = client->SetBinaryValue(p, d, n, a);
      break;
    }
    default: rc = 6; break;
  }
  return rc;
}
}  // namespace

void VariablesView::RenameVariable(const Wt::WModelIndex& index) {
  VariableEntry* entry = Find(editedName_);
  if (!entry || !client_ || !entry->value) return;
  const std::string newName = Wt::asString(index.data(Wt::EditRole)).toUTF8();
  const std::string oldPath = entry->path;
  const std::size_t slash = oldPath.rfind('/');
  const std::string folder = oldPath.substr(0, slash + 1), oldName = oldPath.substr(slash + 1);
  if (newName.empty()) {
    PutBack(index, oldName);
    SetSorting(true);
    return;
  }
  if (newName == oldName) {
    SetSorting(true);
    return;
  }
  const std::string newPath = folder + newName;
  std::uint32_t rc = 6;
  try {
    rc = CopyValue(client_, entry->value, newPath);
  } catch (const std::exception&) {
    rc = 5;
  }
  bool reloaded = false;
  if (rc) {
    ShowErrorBox("Cannot change value!" + ResultText(rc));
  } else {
    MS::Value* copy = nullptr;
    rc = client_->GetValue(newPath.c_str(), &copy);
    if (rc == 0 && !copy) rc = 6;
    if (rc) {
      ShowErrorBox("Cannot change variable name!" + ResultText(rc));
    } else {
      MS::Value* old = entry->value;
      entries_.erase(editedName_);
      // A listed variable of the new name was overwritten: its row goes with a reload.
      bool replaced = false;
      if (VariableEntry* other = Find(newName)) {
        if (other->value) other->value->Release();
        replaced = true;
      }
      entries_[newName] = VariableEntry{newPath, copy};
      old->Release();
      editedName_ = newName;
      rc = client_->RemoveVariable(oldPath.c_str());
      if (rc) ShowErrorBox("Unable to remove source variable!" + ResultText(rc));
      if (rc || replaced) {
        ReloadLater(folder);
        reloaded = true;
      }
      rc = 0;
    }
  }
  if (rc && !reloaded) PutBack(index, oldName);
  SetSorting(true);
}

void VariablesView::ChangeValue(const Wt::WModelIndex& index) {
  Wt::WStandardItem* nameItem = model_->item(index.row(), 0);
  VariableEntry* entry = nameItem ? Find(nameItem->text().toUTF8()) : nullptr;
  if (!entry || !client_ || !entry->value) return;
  const std::string text = Wt::asString(index.data(Wt::EditRole)).toUTF8();
  const char* p = entry->path.c_str();
  const std::uint32_t a = entry->value->GetAttributes();
  std::uint32_t rc = 6;
  try {
    std::istringstream in(text);
    switch (entry->value->GetType()) {
      case 0: { std::int32_t v = 0; in >> v; rc = client_->SetInt32Value(p, in.fail() ? 0 : v, a); break; }
      case 1: { std::int64_t v = 0; in >> v; rc = client_->SetInt64Value(p, in.fail() ? 0 : v, a); break; }
      case 2: { std::uint32_t v = 0; in >> v; rc = client_->SetUInt32Value(p, in.fail() ? 0 : v, a); break; }
      case 3: { std::uint64_t v = 0; in >> v; rc = client_->SetUInt64Value(p, in.fail() ? 0 : v, a); break; }
      case 4: { float v = 0; in >> v; rc = client_->SetFloatValue(p, in.fail() ? 0 : v, a); break; }
      case 5: { double v = 0; in >> v; rc = client_->SetDoubleValue(p, in.fail() ? 0 : v, a); break; }
      case 6: rc = client_->SetStringValue(p, text.c_str(), a); break;
      case 7: rc = client_->SetBooleanValue(p, text == "True" ? 1 : 0, a); break;
      case 9: {
        std::string bytes;
        if (!DecodeBinary(text, &bytes)) {
          ShowErrorBox("Invalid data format! Example: \"0f 0d 9d 88 6a\"");
          break;
        }
        rc = client_->SetBinaryValue(p, bytes.data(), static_cast<std::uint32_t>(bytes.size()), a);
        break;
      }
      default: break;  // Time and Password have dialogs of their own
    }
  } catch (const std::exception&) {
    rc = 5;
  }
  if (rc == 0) {
    MS::Value* v = nullptr;
    rc = client_->GetValue(p, &v);
    if (rc == 0 && !v) rc = 6;
    if (rc == 0) {
      entry->value->Release();
      entry->value = v;
    }
  }
  if (rc) {
    ShowErrorBox("Cannot change value!" + ResultText(rc));
    PutBack(index, ValueText(entry->value, client_));
  }
  SetSorting(true);
}

void VariablesView::ChangeAttributes(const Wt::WModelIndex& index) {
  Wt::WStandardItem* nameItem = model_->item(index.row(), 0);
  VariableEntry* entry = nameItem ? Find(nameItem->text().toUTF8()) : nullptr;
  if (!entry || !client_ || !entry->value) return;
  const std::uint32_t old = entry->value->GetAttributes();
  const std::uint32_t attributes = Wt::asString(index.data(Wt::EditRole)).toUTF8() == "Default" ? 0 : 16;
  if (attributes == old) return;
  const std::string oldText = (old & 16) ? "Shared" : "Default";
  std::uint32_t rc = client_->SetAttributes(entry->path.c_str(), attributes);
  if (rc) {
    ShowErrorBox("Cannot change attributes!" + ResultText(rc));
    PutBack(index, oldText);
    return;
  }
  MS::Value* v = nullptr;
  rc = client_->GetValue(entry->path.c_str(), &v);
  if (rc == 0 && !v) rc = 6;
  if (rc) {
    ShowErrorBox("Cannot get value after change attributes!" + ResultText(rc));
    PutBack(index, oldText);
    return;
  }
  entry->value->Release();
  entry->value = v;
}

void VariablesView::OnDoubleClicked(const Wt::WModelIndex& index) {
  if (!index.isValid() || index.column() != 2 || !client_) return;
  VariableEntry* entry = Find(NameAt(index));
  if (!entry || !entry->value) return;
  const std::uint32_t attributes = entry->value->GetAttributes();
  if (attributes & 8) return;
  switch (entry->value->GetType()) {
    case 10:
      new PasswordEditDialog(entry->path, attributes, this, lifeToken());
      break;
    case 8: {
      std::uint64_t stored = 0, now = 0;
      std::int32_t offset = 0;
      if (entry->value->GetTime(&stored) || client_->GetServerTime(&now, &offset)) return;
      new TimeEditDialog(entry->path, attributes, static_cast<std::int64_t>(stored) + std::int64_t(offset) * 3600,
                         this, lifeToken());
      break;
    }
    default: break;
  }
}

void VariablesView::OnMouseWentUp(const Wt::WModelIndex& index, const Wt::WMouseEvent& e) {
  ClosePopup();
  if (!index.isValid()) return;
  // Only the clicked row stays selected (a left click with Ctrl or Shift extends the
  // selection as the table does it).
  if (e.button != 0 || e.modifiers == 0) {
    Wt::WModelIndexSet keep;
    keep.insert(index.sibling(index.row(), 0));
    setSelectedIndexes(keep);
  }
  if (e.button != 2) return;
  popupMenu_ = new Wt::WPopupMenu();
  popupMenu_->addItem("Create variable");
  if (VariableEntry* entry = Find(NameAt(index))) {
    const std::uint32_t attributes = entry->value ? entry->value->GetAttributes() : 0;
    if (!(attributes & (1 | 2 | 8))) popupMenu_->addItem("Remove variable");
    if (attributes & 2) popupMenu_->addItem("Reset statistics variable");
  }
  Wt::WPopupMenu* menu = popupMenu_;
  std::weak_ptr<void> guard = lifeToken();
  menu->exec(e, [this, guard, menu](Wt::WMenuItem* chosen) {
    if (guard.expired()) return;
    OnPopupHidden(menu, chosen ? chosen->text().toUTF8() : std::string());
  });
}

void VariablesView::OnPopupHidden(Wt::WPopupMenu* menu, const std::string& chosen) {
  if (menu != popupMenu_) return;
  ClosePopup();
  if (chosen == "Create variable")
    ShowCreateDialog();
  else if (chosen == "Remove variable")
    ShowDeleteDialog();
  else if (chosen == "Reset statistics variable")
    ResetStatistics();
}

void VariablesView::ClosePopup() {
  Wt::WPopupMenu* menu = popupMenu_;
  popupMenu_ = nullptr;
  if (!menu) return;
  menu->hide();
  // The menu's own event may be running: it goes after it.
  if (Wt::WApplication* a = Wt::WApplication::instance())
    a->post([menu]() { delete menu; }, menu->lifeToken());
  else
    delete menu;
}

void VariablesView::ShowDeleteDialog() {
  if (!client_) return;
  new DeleteVariableDialog(this, lifeToken());
}

void VariablesView::OnDeleteConfirmed() {
  if (!client_) return;
  for (const Wt::WModelIndex& i : selectedIndexes()) {
    VariableEntry* entry = Find(NameAt(i));
    if (!entry) continue;
    const std::uint32_t rc = client_->RemoveVariable(entry->path.c_str());
    if (rc) ShowErrorBox("Cannot remove variable!" + ResultText(rc));
  }
  LoadGroup(client_, groupPath_);
}

void VariablesView::ResetStatistics() {
  if (!client_) return;
  for (const Wt::WModelIndex& i : selectedIndexes()) {
    VariableEntry* entry = Find(NameAt(i));
    if (!entry) continue;
    const std::uint32_t rc = client_->ResetStatisticsVariable(entry->path.c_str());
    if (rc) ShowErrorBox("Cannot reset statistics variable!" + ResultText(rc));
  }
  LoadGroup(client_, groupPath_);
}

void VariablesView::OnPasswordEdited(const std::string& path, std::uint32_t attributes, const std::string& password,
                                     const std::string& confirmation) {
  if (!client_) return;
  if (password == confirmation) {
    const std::uint32_t rc = client_->SetPasswordValue(path.c_str(), password.c_str(), attributes);
    if (rc) ShowErrorBox("Cannot change password value!" + ResultText(rc));
  } else {
    ShowErrorBox("Password and confirmation mismatch!");
  }
  LoadGroup(client_, groupPath_);
}

}  // namespace WC
}  // namespace QVN
