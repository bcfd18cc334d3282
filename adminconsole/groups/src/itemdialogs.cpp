/*
 * Builds the dialogs that ask for one new group item: an address, an address range, an e-mail
 * address or a directory group. Input is checked when OK or Enter is pressed, and the dialog
 * closes as accepted only when the check passes. The opener then fetches the result with GetText.
 * The checks run inside Guarded, so an exception is traced and the dialog stays open. The
 * directory dialog loads its group names once and filters that copy afterwards.
 */
#include <Wt/WApplication.h>

#include <cstdint>
#include <exception>
#include <sstream>

#include "adminconsole/groups/itemlist.h"
#include "adminconsole/groups/pages.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"adminconsole/groups/itemdialogs.cpp";

void TraceError(const std::string& text) {
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, 0, QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale()));
}

// Runs an accept check; an exception leaves the dialog open and goes to the error trace.
template <class F>
void Guarded(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    TraceError(e.what());
  } catch (...) {
    TraceError("Unknown fatal error!");
  }
}

std::uint32_t AddressValue(const std::string& text) {
  std::uint32_t value = 0;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, '.')) value = (value << 8) | static_cast<std::uint32_t>(std::stoul(part) & 0xff);
  return value;
}

// Wires button, Enter and Escape alike. OK runs onOk instead of accept(), because the derived
// dialog must validate first.
void AddButtons(HasTextDialog* d, Wt::WContainerWidget* contents, std::function<void()> onOk) {
  new Wt::WContainerWidget(contents);  // a line break
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), contents);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), contents);
  ok->clicked().connect(d, [onOk](const Wt::WMouseEvent&) { onOk(); });
  cancel->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->reject(); });
  d->enterPressed().connect(d, [onOk]() { onOk(); });
  d->escapePressed().connect(d, [d]() { d->reject(); });
}

}  // namespace

// Each part covers 0 to 255: "256" fits none of the three alternatives, while leading zeros as in
// "007" pass.
const char* const kIpv4Pattern =
    "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\."
    "(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)";
const char* const kEmailPattern =
    "^([a-zA-Z0-9_-]+\\.)*[a-zA-Z0-9_-]+@[a-zA-Z0-9_-]+(\\.[a-zA-Z0-9_-]+)*\\.[a-zA-Z]{2,9}$";

HasTextDialog::HasTextDialog(const Wt::WString& title, Wt::WObject* parent) : Wt::WDialog(title, parent) {
  contents()->setStyleClass("dialog-centred");
}

// ------------------------------------------------------------------ IP

IPAddrDialog::IPAddrDialog(Wt::WObject* parent) : HasTextDialog(Wt::WString::tr("IP"), parent) {
  edit_ = new Wt::WLineEdit(contents());
  auto* v = new Wt::WRegExpValidator(kIpv4Pattern, this);
  // Without this an empty field would count as valid and could be accepted.
  v->setMandatory(true);
  edit_->setValidator(v);
  AddButtons(this, contents(), [this]() { OnAccept(); });
  edit_->setFocus();
}

// The reference is to a member that is refreshed on each call, so it must not outlive the dialog;
// callers that keep the text copy it.
const Wt::WString& IPAddrDialog::GetText() {
  text_ = edit_->text();
  return text_;
}

void IPAddrDialog::OnAccept() {
  Guarded([this]() {
    if (edit_->validate() == Wt::WValidator::Valid) accept();
  });
}

// ------------------------------------------------------------------ IP range

IPRangeDialog::IPRangeDialog(Wt::WObject* parent) : HasTextDialog(Wt::WString::tr("IP range"), parent) {
  // One validator serves both fields, which follow the same rule; the dialog is its parent.
  auto* v = new Wt::WRegExpValidator(kIpv4Pattern, this);
  v->setMandatory(true);
  from_ = new Wt::WLineEdit(contents());
  from_->setValidator(v);
  new Wt::WText(Wt::WString("-"), Wt::PlainText, contents());
  to_ = new Wt::WLineEdit(contents());
  to_->setValidator(v);
  AddButtons(this, contents(), [this]() { OnRangeAccept(); });
  from_->setFocus();
}

std::string IPRangeDialog::RangeText(const std::string& first, const std::string& second) {
  if (AddressValue(first) < AddressValue(second)) return first + "-" + second;
  return second + "-" + first;
}

void IPRangeDialog::OnRangeAccept() {
  Guarded([this]() {
    // Both fields are validated before either result is tested, so a bad first field does not keep
    // the second from being checked.
    const bool a = from_->validate() == Wt::WValidator::Valid;
    const bool b = to_->validate() == Wt::WValidator::Valid;
    if (!a || !b) return;
    // Set before accept(), so the range is in place when the code that opened the dialog
    // continues.
    text_ = Wt::WString::fromUTF8(RangeText(from_->text().toUTF8(), to_->text().toUTF8()));
    accept();
  });
}

// ------------------------------------------------------------------ e-mail

EmailDialog::EmailDialog(Wt::WObject* parent) : HasTextDialog(Wt::WString::tr("E-mail"), parent) {
  edit_ = new Wt::WLineEdit(contents());
  edit_->resize("250px", "");
  auto* v = new Wt::WRegExpValidator(kEmailPattern, this);
  v->setMandatory(true);
  edit_->setValidator(v);
  AddButtons(this, contents(), [this]() { OnAccept(); });
  edit_->setFocus();
}

const Wt::WString& EmailDialog::GetText() {
  text_ = edit_->text();
  return text_;
}

void EmailDialog::OnAccept() {
  Guarded([this]() {
    if (edit_->validate() == Wt::WValidator::Valid) accept();
  });
}

// ------------------------------------------------------------------ directory group

ADGroupDialog::ADGroupDialog(DirectoryNames* directory, Wt::WObject* parent)
    : HasTextDialog(Wt::WString::tr("AD group"), parent) {
  // Does not use AddButtons, as that ties Enter anywhere in the dialog to OK, and Enter in the
  // filter field has to narrow the list instead.
  contents()->setStyleClass("dialog-right");
  new Wt::WText(Wt::WString::tr("Filter:"), Wt::PlainText, contents());
  filter_ = new Wt::WLineEdit(contents());
  filter_->resize("296px", "");
  new Wt::WContainerWidget(contents());  // a line break
  auto* gap = new Wt::WContainerWidget(contents());
  gap->resize("", "3px");
  groups_ = new Wt::WComboBox(contents());
  groups_->resize("300px", "");
  new Wt::WContainerWidget(contents());  // a line break
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), contents());
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), contents());
  ok->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnGroupAccept(); });
  cancel->clicked().connect(this, [this](const Wt::WMouseEvent&) { reject(); });
  // Enter accepts only from the group list.
  groups_->enterPressed().connect(this, [this]() { OnGroupAccept(); });
  groups_->escapePressed().connect(this, [this]() { reject(); });
  escapePressed().connect(this, [this]() { reject(); });
  // Every change of the filter's text narrows the list again.
  filter_->changed().connect(this, [this]() { OnFilterKeyUp(); });
  filter_->enterPressed().connect(this, [this]() { OnFilterKeyUp(); });
  groups_->setFocus();
  LoadGroups(directory);
}

void ADGroupDialog::LoadGroups(DirectoryNames* directory) {
  std::vector<std::string> names;
  // A missing directory is treated like a failed read: the reason is traced and the dialog opens
  // with an empty list, which OnGroupAccept refuses to accept.
  const long rc = directory ? directory->GroupList(&names) : -1;
  if (rc != 0) {
    TraceError("The directory's group list cannot be read: " + std::to_string(rc));
    return;
  }
  for (const auto& n : names) {
    if (n.empty()) continue;
    allGroups_.push_back(Wt::WString::fromUTF8(n));
    groups_->addItem(allGroups_.back());
  }
}

// Rebuilds the list from allGroups_, not from the rows now shown, so shortening the filter brings
// groups back. An empty filter matches all of them.
void ADGroupDialog::OnFilterKeyUp() {
  groups_->clear();
  auto filter = ItemFilter::Make(filter_->text().toUTF8());
  if (!filter) return;  // what is left of the text is no expression: nothing matches
  for (const auto& g : allGroups_)
    if (filter->Matches(g.toUTF8())) groups_->addItem(g);
}

// With no rows left there is no current text to return, so the dialog stays open.
void ADGroupDialog::OnGroupAccept() {
  if (groups_->count() > 0) accept();
}

const Wt::WString& ADGroupDialog::GetText() {
  text_ = groups_->currentText();
  return text_;
}

}  // namespace ADMIN_WC
