#include "adminconsole/monitoring/windowpage.h"

#include <Wt/WLayout.h>

#include "adminconsole/monitoring/windowtime.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"monitoring/windowpage.cpp";
const char kTimePattern[] = "^(([0-1]?[0-9])|([2][0-3])):([0-5]?[0-9])(:([0-5]?[0-9]))?$";

std::int64_t WindowBoundSeconds(const Wt::WDatePicker* date, const Wt::WLineEdit* time, WindowBound bound) {
  const Wt::WDate d = date->date();
  const std::int64_t day = d.isValid() ? d.toDays() : Wt::WDate::currentServerDate().toDays();
  return day * 86400 + WindowTimeOfDay(time->text().toUTF8(), bound);
}

// A date field holds a day of the calendar in the picker's form ("32.13.2026" or
// "yesterday" is none): the field is marked while it does not.
class DateFieldValidator : public Wt::WValidator {
 public:
  DateFieldValidator(const Wt::WDatePicker* picker, Wt::WObject* parent) : Wt::WValidator(parent), picker_(picker) {}
  State validate(const std::string& input) const override {
    return Wt::WDate::fromString(Wt::WString::fromUTF8(input), picker_->format()).isValid() ? Valid : Invalid;
  }

 private:
  const Wt::WDatePicker* picker_;
};

// The window a page opens on: from the end of yesterday to the end of today.
WindowTexts DefaultWindow(const Wt::WDate& today, const std::string& format) {
  return {today.addDays(-1).toString(format).toUTF8(), "23:59:59", today.toString(format).toUTF8(), "23:59:59"};
}

Wt::WContainerWidget* Spacer(const char* width, const char* height) {
  auto* c = new Wt::WContainerWidget();
  c->resize(width, height);
  return c;
}

Wt::WContainerWidget* Caption(const char* key) {
  auto* c = new Wt::WContainerWidget();
  c->setFlow(Wt::Horizontal);
  new Wt::WText(Wt::WString::tr(key), Wt::PlainText, c);
  new Wt::WText(Wt::WString(":"), Wt::PlainText, c);
  return c;
}

}  // namespace

WindowTablePage::WindowTablePage(BackgroundTableModel* model, bool readOnly, std::vector<std::string> columnKeys,
                                 int timeTextColumn)
    : ViewWidget(readOnly),
      model_(model),
      app_(Wt::WApplication::instance()),
      columnKeys_(std::move(columnKeys)),
      timeTextColumn_(timeTextColumn) {
  // Everyone may look, refresh and filter; changing actions check the flag themselves.
  enable();
  beginDate_ = new Wt::WDatePicker();
  endDate_ = new Wt::WDatePicker();
  // The window the administrator chose last, else the default one of today.
  WindowTexts window = DefaultWindow(model_->HostToday(), beginDate_->format());
  model_->KeptWindow(&window);
  beginTime_ = new Wt::WLineEdit(Wt::WString::fromUTF8(window.beginTime));
  beginValidator_ = new Wt::WRegExpValidator(kTimePattern, this);
  beginTime_->setValidator(beginValidator_);
  endTime_ = new Wt::WLineEdit(Wt::WString::fromUTF8(window.endTime));
  endValidator_ = new Wt::WRegExpValidator(kTimePattern, this);
  endTime_->setValidator(endValidator_);
  beginDate_->lineEdit()->setText(Wt::WString::fromUTF8(window.beginDate));
  endDate_->lineEdit()->setText(Wt::WString::fromUTF8(window.endDate));
  for (Wt::WDatePicker* d : {beginDate_, endDate_}) d->lineEdit()->setValidator(new DateFieldValidator(d, this));
  fieldNote_ = new Wt::WText(Wt::WString(), Wt::PlainText);
  fieldNote_->setStyleClass("page-status");
  fieldNote_->hide();
  refresh_ = new Wt::WPushButton(Wt::WString::tr("Refresh"));
  filterColumn_ = new Wt::WComboBox();
  for (const std::string& key : columnKeys_) filterColumn_->addItem(Wt::WString::tr(key));
  filterColumn_->setCurrentIndex(0);
  mask_ = new Wt::WLineEdit();
  apply_ = new Wt::WPushButton(Wt::WString::tr("Apply"));
  table_ = new TableView();
  table_->setSortingEnabled(true);
  table_->setModel(model_->GetProxyModel());
  // The header shows the order the rows are in (the model keeps it across pages).
  if (model_->GetProxyModel()->sortColumn() >= 0)
    table_->sortByColumn(model_->GetProxyModel()->sortColumn(), model_->GetProxyModel()->sortOrder());
  table_->setColumnHidden(timeTextColumn_, true);
  table_->setAttributeValue("oncontextmenu", Wt::WString("event.cancelBubble = true; event.returnValue = false; return false;"));
  refresh_->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnRefresh(); });
  apply_->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnApplyFilter(); });
  model_->GetDoneSignal().connect(this, [this]() { OnModelDone(); });
  if (app_) app_->enableUpdates(true);
}

void WindowTablePage::CreateLayout(const std::vector<Wt::WWidget*>& extraButtons) {
  auto* page = new Wt::WVBoxLayout();
  auto* grid = new Wt::WGridLayout();
  auto* beginText = new Wt::WText(Wt::WString::tr("Begin date:"), Wt::PlainText);
  beginText->setStyleClass("nowrap");
  auto* endText = new Wt::WText(Wt::WString::tr("End date:"), Wt::PlainText);
  endText->setStyleClass("nowrap");
  // Fields as wide as what they hold, so that the row's buttons stay on the page.
  for (Wt::WDatePicker* d : {beginDate_, endDate_}) d->lineEdit()->resize("90px", "");
  for (Wt::WLineEdit* t : {beginTime_, endTime_}) t->resize("70px", "");
  grid->addWidget(beginText, 0, 0);
  grid->addWidget(beginDate_, 0, 1);
  grid->addWidget(beginTime_, 0, 2);
  grid->addWidget(Spacer("10px", ""), 0, 3);
  grid->addWidget(endText, 0, 4);
  grid->addWidget(endDate_, 0, 5);
  grid->addWidget(endTime_, 0, 6);
  grid->addWidget(Spacer("10px", ""), 0, 7);
  refresh_->resize("100px", "");
  grid->addWidget(refresh_, 0, 8);
  int column = 9;
  for (Wt::WWidget* w : extraButtons) {
    // In a window narrower than 1280 px a button after Refresh goes below it (the console's
    // style sheet), so that the rows stay inside the page beside the tree.
    w->addStyleClass("window-extra");
    grid->addWidget(w, 0, column++);
  }
  grid->addWidget(Spacer("", "10px"), 1, 0);
  fieldNote_->addStyleClass("window-note");
  grid->addWidget(fieldNote_, 1, 1, 1, 8);
  grid->addWidget(Caption("Filter"), 2, 0);
  filterColumn_->resize("220px", "");
  grid->addWidget(filterColumn_, 2, 1, 1, 2);
  grid->addWidget(Caption("Mask"), 2, 4);
  mask_->resize("220px", "");
  grid->addWidget(mask_, 2, 5, 1, 2);
  apply_->resize("100px", "");
  grid->addWidget(apply_, 2, 8);
  grid->addWidget(Spacer("", "10px"), 3, 0);
  grid->setColumnStretch(9, 1);
  page->addLayout(grid, 0);
  addStyleClass("window-page");
  // The view holder's height follows its content: a stretched table would get none of it
  // and show no row, so the table keeps its own height.
  page->addWidget(table_, 0);
  setLayout(page);
}

void WindowTablePage::ShowModelState() {
  if (model_->IsFilterActive()) {
    filterActive_ = true;
    apply_->setText(Wt::WString::tr("Cancel"));
    filterColumn_->disable();
    mask_->disable();
    filterColumn_->setCurrentIndex(ColumnToComboIndex(model_->GetFilterColumn()));
    mask_->setText(Wt::WString::fromUTF8(RegExpToMask(model_->GetFilterPattern())));
  }
  Wt::WApplication::UpdateLock update(app_);
  if (!update) return;
  if (model_->IsCancelling()) {
    refresh_->setText(Wt::WString::tr("Cancelling.."));
    refresh_->disable();
  } else if (model_->IsRunning()) {
    // A page built while a read runs stops it; the rows read so far come with its end.
    model_->CancelTask();
    refresh_->setText(Wt::WString::tr("Running"));
    refresh_->disable();
  } else {
    refresh_->setText(Wt::WString::tr("Refresh"));
    refresh_->enable();
    // Whenever the page is shown it reads its window at once, so that it opens with what
    // the host holds now (also what came while another page was shown), not with an empty
    // or an old table until Refresh.
    return OnRefresh();
  }
  if (app_) app_->triggerUpdate();
}

void WindowTablePage::OnRefresh() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::WindowTablePage::OnRefresh");
  Wt::WApplication::UpdateLock update(app_);
  if (!update) return;
  // A field that names no day or no time of day reads nothing: the table would be empty
  // for a window nobody asked for. The field stays marked and the note says which.
  for (Wt::WLineEdit* field : {beginDate_->lineEdit(), beginTime_, endDate_->lineEdit(), endTime_}) {
    if (field->validate() == Wt::WValidator::Valid) continue;
    const bool date = field == beginDate_->lineEdit() || field == endDate_->lineEdit();
    fieldNote_->setText(Wt::WString::tr(date ? "Invalid date" : "Invalid time").arg(field->text()));
    fieldNote_->show();
    if (app_) app_->triggerUpdate();
    return;
  }
  fieldNote_->hide();
  const WindowTexts fields{beginDate_->lineEdit()->text().toUTF8(), beginTime_->text().toUTF8(),
                           endDate_->lineEdit()->text().toUTF8(), endTime_->text().toUTF8()};
  const WindowTexts today = DefaultWindow(model_->HostToday(), beginDate_->format());
  const bool chosen = fields.beginDate != today.beginDate || fields.beginTime != today.beginTime ||
                      fields.endDate != today.endDate || fields.endTime != today.endTime;
  model_->KeepWindow(chosen ? &fields : nullptr);
  const std::int64_t end = WindowBoundSeconds(endDate_, endTime_, WindowBound::End);
  const std::int64_t begin = WindowBoundSeconds(beginDate_, beginTime_, WindowBound::Begin);
  model_->StartRead(begin, end);
  refresh_->setText(Wt::WString::tr("Running"));
  refresh_->disable();
  if (app_) app_->triggerUpdate();
}

void WindowTablePage::OnModelDone() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::WindowTablePage::OnModelDone");
  Wt::WApplication::UpdateLock update(app_);
  if (!update) return;
  model_->UpdateProxySource();
  table_->setColumnHidden(timeTextColumn_, true);
  refresh_->setText(Wt::WString::tr("Refresh"));
  refresh_->enable();
  if (app_) app_->triggerUpdate();
}

void WindowTablePage::OnApplyFilter() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::WindowTablePage::OnApplyFilter");
  Wt::WApplication::UpdateLock update(app_);
  if (!update) return;
  filterActive_ = !filterActive_;
  if (filterActive_) {
    apply_->setText(Wt::WString::tr("Cancel"));
    filterColumn_->disable();
    mask_->disable();
  } else {
    apply_->setText(Wt::WString::tr("Apply"));
    filterColumn_->enable();
    mask_->enable();
  }
  const int index = filterColumn_->currentIndex() < 0 ? 0 : filterColumn_->currentIndex();
  model_->ApplyFilter(ComboIndexToColumn(index), MaskToRegExp(mask_->text().toUTF8()), filterActive_);
  if (app_) app_->triggerUpdate();
}

void WindowTablePage::StartDownload(const std::string& url) {
  // Started while the click's user activation lasts: a link of this page, clicked at once.
  doJavaScript("(function(){var a=document.createElement('a');a.href=" + Wt::jsStringLiteral(url) +
               ";a.style.display='none';document.body.appendChild(a);a.click();a.remove();})();");
}

}  // namespace ADMIN_WC
