/*
 * Shows the notification templates one type at a time and saves the whole set together. FillData
 * reads the stored values into table_, and the controls then show the entry named by current_.
 * OnTypeChanged moves data both ways: it puts the controls' contents back into the current entry
 * before it loads the chosen one, so unsaved edits survive a change of type. OnSave uses the same
 * step to collect the last edit, checks the texts and hands over to Write, directly or after a
 * confirmation. read_ links loading and saving: the read run, the write run and the conflict
 * report share it.
 */
#include "adminconsole/policy/notificationswidget.h"

#include <Wt/WApplication.h>
#include <Wt/WDialog.h>
#include <Wt/WLayout.h>

#include "adminconsole/policy/pagesupport.h"

namespace ADMIN_WC {

NotificationsWidget::NotificationsWidget(const NodeData&, const MSSettingsClient& client, bool readOnly, bool office)
    : ViewWidget(readOnly), MSSettingsClient(client), office_(office) {
  // The type box stays usable read-only, so that every type can be viewed.
  enable();
  combo_ = new Wt::WComboBox();
  enable_ = new Wt::WCheckBox(Wt::WString::tr("Enable"));
  textGroup_ = new Wt::WGroupBox();
  macros_ = new MacrosWidget(this, readOnly, 0xFFFF);
  save_ = new Wt::WPushButton(Wt::WString::tr("Save"));
  status_ = NewStatusText();
  if (readOnly) {
    enable_->disable();
    macros_->disable();
    save_->disable();
  }
  // Connected to the user's choice in the box. Code that sets the index itself has to call
  // OnTypeChanged, as FillData does.
  combo_->activated().connect(this, [this](int) { OnTypeChanged(); });
  enable_->changed().connect(this, [this]() { OnEnableClicked(); });
  save_->clicked().connect(this, [this]() { OnSave(); });
  BuildLayout();
  FillData();
  // Runs last so that nothing done while filling the page counts as an edit.
  ResetChanged();
}

// question_ is null unless a confirmation is open, so a box that the callback has already handed
// over for deletion is not deleted twice.
NotificationsWidget::~NotificationsWidget() { delete question_; }

void NotificationsWidget::BuildLayout() {
  auto* layout = new Wt::WVBoxLayout();
  layout->addWidget(status_);
  auto* row = new Wt::WContainerWidget();
  auto* rowLayout = new Wt::WHBoxLayout();
  rowLayout->setSpacing(0);
  rowLayout->addWidget(new Wt::WText(Wt::WString::tr("Notification type")));
  rowLayout->addWidget(new Wt::WText(":"));
  auto* gap = new Wt::WContainerWidget();
  gap->resize("20px", "");
  rowLayout->addWidget(gap);
  rowLayout->addWidget(combo_);
  rowLayout->addStretch(1);
  row->setLayout(rowLayout);
  layout->addWidget(row);

  auto* enableRow = new Wt::WContainerWidget();
  enableRow->addWidget(enable_);
  layout->addWidget(enableRow);

  auto* inner = new Wt::WHBoxLayout();
  inner->addWidget(new Wt::WText(Wt::WString::tr("Text")));
  auto* holder = new Wt::WContainerWidget();
  holder->addWidget(macros_);
  inner->addWidget(holder, 1);
  textGroup_->setLayout(inner);
  layout->addWidget(textGroup_, 1);

  auto* bottom = new Wt::WContainerWidget();
  bottom->setStyleClass("align-right");
  bottom->addWidget(save_);
  layout->addWidget(bottom);
  setLayout(layout);
}

void NotificationsWidget::FillData() {
  // Collects the outcome of the reads: the loop stops at the first failure, and ok() and
  // failedPath() are asked afterwards.
  ReadRun read(*this, &read_);
  for (const NotificationType* t : NotificationReadOrder(office_)) {
    bool on = false;
    std::string text;
    if (!read.Get(NotificationSettingPath(t->enabledVar), &on) || !read.Get(NotificationSettingPath(t->textVar), &text))
      break;
    table_[t->key] = Template{on, text, t->mask};
    // Filled in step with the combo box, so that a row number there is also an index into keys_.
    // Both must grow together and in the same order.
    keys_.push_back(t->key);
    combo_->addItem(Wt::WString::tr(t->key));
  }
  // Saving after a failed read would write what was never read over the stored values.
  loaded_ = read.ok();
  if (!loaded_) {
    ShowReadFailure(status_, read.failedPath());
    save_->disable();
  }
  // Types read before a failure can still be viewed. With none there is no row to select.
  if (keys_.empty()) return;
  combo_->setCurrentIndex(0);
  // current_ is still empty here, so this first call stores nothing and just shows the first type.
  OnTypeChanged();
}

void NotificationsWidget::OnTypeChanged() {
  // Taken before anything is switched, because the controls still hold the values of the type
  // being left.
  const bool on = enable_->isChecked();
  const std::string text = macros_->GetText().toUTF8();
  if (!current_.empty()) {
    Template& t = table_[current_];
    t.enabled = on;
    t.text = text;
  }
  const int index = combo_->currentIndex();
  // No row selected: the edits are stored already, and the controls stay on the same type.
  if (index < 0 || index >= static_cast<int>(keys_.size())) return;
  current_ = keys_[index];
  textGroup_->setTitle(Wt::WString::tr(current_));
  const Template& t = table_[current_];
  macros_->SetMacros(static_cast<std::uint32_t>(t.mask));
  enable_->setChecked(t.enabled);
  macros_->SetText(Wt::WString::fromUTF8(t.text));
  textGroup_->setDisabled(!t.enabled);
}

void NotificationsWidget::OnEnableClicked() {
  textGroup_->setDisabled(!enable_->isChecked());
  SetChanged();
}

void NotificationsWidget::OnSave() {
  // Refuses while the stored values are not fully loaded, and while an earlier confirmation is
  // still waiting for its answer.
  if (!loaded_ || question_) return;
  // The row has not changed, so this stores the visible edits in table_ and shows the same entry
  // again. Without it the type on screen would be saved with its old text.
  OnTypeChanged();
  std::vector<std::pair<const NotificationType*, std::string>> texts;
  for (const NotificationType* t : NotificationSaveOrder(office_)) {
    const std::string& text = table_[t->key].text;
    // Line breaks are allowed in templates. The first refused text ends the save before anything
    // is written.
    if (const char* reason = RefusedTextReason(text, true)) return ShowRefusedText(status_, t->key, reason);
    texts.emplace_back(t, text);
  }
  const auto problems = CheckTemplates(texts);
  if (problems.empty()) return Write();

  // Names a type does not fill and unpaired "%": written as typed only when confirmed.
  std::string list;
  for (const auto& p : problems) {
    list += Wt::WString::tr(p.type->key).toUTF8() + ":";
    for (const std::string& n : p.problems.unknownNames) list += " %" + n + "%";
    // The offsets count from zero and are shown counting from one: a stray "%" at offset 4 is
    // listed as "% (5)".
    for (std::size_t at : p.problems.unpaired) list += " % (" + std::to_string(at + 1) + ")";
    list += "\n";
  }
  question_ = new Wt::WMessageBox(Wt::WString::tr("Warning"), Wt::WString::tr("Template problems").arg(list),
                                  Wt::Warning, Wt::Ok | Wt::Cancel);
  std::weak_ptr<void> alive = lifeToken();
  question_->exec([this, alive](Wt::StandardButton b) {
    // The page may be gone by the time the answer comes. The token is tested before any member is
    // touched.
    if (alive.expired()) return;
    Wt::WMessageBox* box = question_;
    question_ = nullptr;
    // The box is still running this callback, so its deletion is posted for later instead of being
    // done here.
    if (Wt::WApplication* app = Wt::WApplication::instance()) app->post([box]() { delete box; }, box->lifeToken());
    if (b == Wt::Ok) Write();
  });
}

void NotificationsWidget::Write() {
  WriteRun write(*this, &read_);
  for (const NotificationType* t : NotificationSaveOrder(office_)) {
    const Template& entry = table_[t->key];
    if (!write.Set(NotificationSettingPath(t->enabledVar), entry.enabled) ||
        !write.Set(NotificationSettingPath(t->textVar), entry.text))
      break;
  }
  if (!write.ok()) return ShowWriteFailure(status_, write.failedPath(), write.code());
  // A conflict makes this false, and the page then stays marked as changed.
  if (ShowSaveResult(status_, read_)) ResetChanged();
}

}  // namespace ADMIN_WC
