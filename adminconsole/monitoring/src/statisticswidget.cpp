/*
 * Shows the scan counters of a chosen period and type in collapsible panels, and lets users who
 * may write reset them. The combo boxes hold the state: Selection turns their indexes into a
 * StatSelection, StatVariablesFor turns that into variable paths, and ValueLabel leads each
 * variable back to its text on the page. FillData runs this path for reading and OnClear for
 * resetting. The constructor has to build the panels first, then the layout, then the type list,
 * and read the counters last, because each step uses what the one before it made.
 */
#include "adminconsole/monitoring/statisticswidget.h"

#include <Wt/WDialog.h>
#include <Wt/WLayout.h>

#include <set>
#include <stdexcept>

#include "adminconsole/policy/consolehelpers.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"monitoring/statisticswidget.cpp";

void TraceErrorText(const std::string& text) {
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__, QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale()));
}

// Plain text keeps Wt from parsing a value as markup.
Wt::WText* NewValue() { return new Wt::WText(Wt::WString("0"), Wt::PlainText); }

}  // namespace

StatisticsWidget::StatisticsWidget(const MSSettingsClient& client, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client) {
  setStyleClass("statistics");
  // Decides once for the life of the page whether URL categories take part; both the panel and the
  // selection follow this flag.
  urlCategories = IsInstalledComponentKey(kUrlCategoryEditionKey);
  // Everyone may look at the counters; only Clear is kept from read-only users.
  enable();

  typeBox = new Wt::WComboBox();
  periodBox = new Wt::WComboBox();
  for (const std::string& key : StatPeriodKeys()) periodBox->addItem(Wt::WString::tr(key));
  periodBox->setCurrentIndex(0);
  // Wt emits activated for a choice made by the user, not for setCurrentIndex. Code that sets an
  // index itself, such as Choose, therefore has to refill the lists and values on its own.
  periodBox->activated().connect(this, [this](int) { OnPeriodChanged(); });
  typeBox->activated().connect(this, [this](int) { OnSelectionChanged(); });

  loadPanel = MakePanel(StatPanel::Load, &loadValues);
  // The three boxes belong to rows 1 to 3 of the Load panel, and each starts at the first
  // aggregate, the average.
  for (auto*& box : aggregateBoxes) {
    box = new Wt::WComboBox();
    for (const std::string& key : StatAggregateKeys()) box->addItem(Wt::WString::tr(key));
    box->setCurrentIndex(0);
    box->activated().connect(this, [this](int) { OnSelectionChanged(); });
  }
  resultPanel = MakePanel(StatPanel::ScanResult, &resultValues);
  actionPanel = MakePanel(StatPanel::ScanAction, &actionValues);
  infectionPanel = MakePanel(StatPanel::InfectionType, &infectionValues);
  if (urlCategories) urlPanel = MakePanel(StatPanel::UrlCategory, &urlValues);

  clearButton = new Wt::WPushButton(Wt::WString::tr("Clear"));
  refreshButton = new Wt::WPushButton(Wt::WString::tr("Refresh"));
  clearButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { OnClear(); });
  refreshButton->clicked().connect(this, [this](const Wt::WMouseEvent&) { FillData(); });
  if (IsReadOnly()) clearButton->disable();

  CreateLayout();
  FillTypeList();
  FillData();
}

// The pointer is set while a question is open and is null again once it was answered, so this
// removes a question that the page leaves behind unanswered.
StatisticsWidget::~StatisticsWidget() { delete clearQuestion_; }

// Makes one value label for each row of the panel, in row order. CreateLayout and ValueLabel index
// the vector by row number, so its size and order must stay those of StatPanelRows.
CollapsiblePanel* StatisticsWidget::MakePanel(StatPanel panel, std::vector<Wt::WText*>* values) {
  auto* p = new CollapsiblePanel(Wt::WString::tr(StatPanelTitle(panel)));
  for (std::size_t i = 0; i < StatPanelRows(panel).size(); ++i) values->push_back(NewValue());
  return p;
}

void StatisticsWidget::CreateLayout() {
  auto* page = new Wt::WVBoxLayout();
  auto* top = new Wt::WHBoxLayout();
  auto* periodText = new Wt::WText(Wt::WString::tr("Statistics period"), Wt::PlainText);
  periodText->setStyleClass("nowrap");
  auto* typeText = new Wt::WText(Wt::WString::tr("Statistics type"), Wt::PlainText);
  typeText->setStyleClass("nowrap");
  for (Wt::WWidget* w : std::vector<Wt::WWidget*>{periodText, periodBox, typeText, typeBox, clearButton, refreshButton})
    top->addWidget(w, 0);
  top->addStretch(1);
  page->addLayout(top, 0);
  // Created before the first FillData, which ends in ShowStoreState and uses this text without a
  // null check.
  status_ = new Wt::WText(Wt::WString(), Wt::PlainText);
  status_->setStyleClass("page-status");
  status_->hide();
  page->addWidget(status_, 0);

  struct Block {
    CollapsiblePanel* panel;
    StatPanel kind;
    std::vector<Wt::WText*>* values;
  };
  std::vector<Block> blocks{{loadPanel, StatPanel::Load, &loadValues},
                            {resultPanel, StatPanel::ScanResult, &resultValues},
                            {actionPanel, StatPanel::ScanAction, &actionValues},
                            {infectionPanel, StatPanel::InfectionType, &infectionValues}};
  // Without URL categories there is no such panel, and its list of values stays empty.
  if (urlPanel) blocks.push_back({urlPanel, StatPanel::UrlCategory, &urlValues});
  for (const Block& b : blocks) {
    auto* body = new Wt::WContainerWidget();
    auto* grid = new Wt::WGridLayout();
    const auto& rows = StatPanelRows(b.kind);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      auto* caption = new Wt::WText(Wt::WString::tr(rows[r].caption), Wt::PlainText);
      caption->setStyleClass("stat-caption");
      grid->addWidget(caption, static_cast<int>(r), 0);
      (*b.values)[r]->setStyleClass("stat-value");
      grid->addWidget((*b.values)[r], static_cast<int>(r), 1);
      // Row 0 of the Load panel follows the type box, so it gets no box of its own. Row 1 takes
      // aggregateBoxes[0] and row 3 takes aggregateBoxes[2]; a fifth Load row would index past the
      // three boxes.
      if (b.kind == StatPanel::Load && r >= 1) grid->addWidget(aggregateBoxes[r - 1], static_cast<int>(r), 2);
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 3);
    body->setLayout(grid);
    b.panel->setCentralWidget(body);
    page->addWidget(b.panel, 0);
  }
  page->addStretch(1);
  setLayout(page);
}

// Rebuilds the type list for the current period and falls back to its first entry, since the same
// index means another type in another period: index 1 is "AvgPerHourFor" for Day but
// "AvgPerMinFor" for Hour.
void StatisticsWidget::FillTypeList() {
  typeBox->clear();
  loadPanel->enable();
  loadPanel->expand();
  const int period = periodBox->currentIndex() < 0 ? 0 : periodBox->currentIndex();
  for (const std::string& key : StatTypeKeys(static_cast<StatPeriod>(period))) typeBox->addItem(Wt::WString::tr(key));
  // Period 0 is the total, for which StatVariablesFor yields no Load variables, so the panel would
  // have nothing to refresh.
  if (period == 0) {
    loadPanel->disable();
    loadPanel->collapse();
  }
  typeBox->setCurrentIndex(0);
}

StatSelection StatisticsWidget::Selection() const {
  StatSelection s;
  const int period = periodBox->currentIndex();
  // The period is forced into 0 to 3 here. The type and the aggregates are passed on as they are,
  // even -1 for no choice, because StatVariablesFor replaces a bad index by the first entry.
  s.period = static_cast<StatPeriod>(period >= 0 && period < 4 ? period : 0);
  s.type = typeBox->currentIndex();
  for (int i = 0; i < 3; ++i) s.aggregate[i] = aggregateBoxes[i]->currentIndex();
  s.urlCategories = urlCategories;
  return s;
}

// Gives the ending shared by the variables that follow the type box. With period Hour and type
// index 2 the result is "MinPerMinForHour"; with Total it is "Count".
std::string StatisticsWidget::GetVariableSuffix() const {
  const StatSelection s = Selection();
  const auto& types = StatTypeKeys(s.period);
  const std::string type = s.type >= 0 && s.type < static_cast<int>(types.size()) ? types[s.type] : types[0];
  return StatVariableSuffix(type, StatPeriodKeys()[static_cast<int>(s.period)]);
}

// Finds the label that shows a variable, or null when the row has none, as for URL categories on a
// page without that panel. Callers must test the result.
Wt::WText* StatisticsWidget::ValueLabel(const StatVariable& v) const {
  const std::vector<Wt::WText*>* values = nullptr;
  switch (v.panel) {
    case StatPanel::Load: values = &loadValues; break;
    case StatPanel::ScanResult: values = &resultValues; break;
    case StatPanel::ScanAction: values = &actionValues; break;
    case StatPanel::InfectionType: values = &infectionValues; break;
    case StatPanel::UrlCategory: values = &urlValues; break;
  }
  if (!values || v.row < 0 || v.row >= static_cast<int>(values->size())) return nullptr;
  return (*values)[v.row];
}

void StatisticsWidget::FillData() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::StatisticsWidget::FillData");
  try {
    // A counter whose variable is not made yet (nothing reported it so far) says so; only
    // one that cannot be read shows "unavailable".
    std::set<std::string> notMade;
    bool unreadable = false;
    StatReader reader;
    // The readers may capture notMade by reference because RefreshStatVariables calls them before
    // it returns and does not keep them.
    reader.read32 = [this, &notMade](const std::string& path, std::uint32_t* value) {
      bool missing = false;
      if (GetStatistic(path, value, &missing)) return true;
      if (missing) notMade.insert(path);
      return false;
    };
    reader.read64 = [this, &notMade](const std::string& path, std::uint64_t* value) {
      bool missing = false;
      if (GetStatistic(path, value, &missing)) return true;
      if (missing) notMade.insert(path);
      return false;
    };
    RefreshStatVariables(StatVariablesFor(Selection()), reader,
                         [this, &notMade, &unreadable](const StatVariable& v, const std::string& text) {
                           // An empty text means the read failed. The reader for the same path has
                           // just run, so notMade already tells whether the variable is missing or
                           // could not be read; only the second case marks the store as
                           // unreadable.
                           Wt::WText* label = ValueLabel(v);
                           if (!label) return;
                           if (!text.empty()) label->setText(Wt::WString(text));
                           else if (notMade.count(v.path)) label->setText(Wt::WString::tr("Counter not made yet"));
                           else {
                             label->setText(Wt::WString::tr("Counter unavailable"));
                             unreadable = true;
                           }
                         });
    ShowStoreState(unreadable);
  } catch (const std::exception& e) {
    TraceErrorText(e.what());
    ShowStoreState(true);
    Wt::WMessageBox::show(Wt::WString::tr("Error"), Wt::WString::tr("Statistics is not ready"), Wt::Ok);
  } catch (...) {
    TraceErrorText("Unknown fatal error!");
  }
}

void StatisticsWidget::ShowStoreState(bool unreadable) {
  // A store that does not answer is watched: once it does, the console builds the page
  // again, which reads the counters anew (no Refresh needed).
  const std::string away = unreadable ? StoreAwayNote() : std::string();
  // An empty note hides the line, whether the counters were readable or StoreAwayNote had nothing
  // to say.
  if (away.empty()) {
    status_->hide();
    return;
  }
  status_->setText(Wt::WString::fromUTF8(away));
  status_->show();
}

// Returns the five indexes in the order that Choose expects: period, type, then the three
// aggregates.
std::vector<int> StatisticsWidget::Choices() const {
  std::vector<int> c{periodBox->currentIndex(), typeBox->currentIndex()};
  for (auto* box : aggregateBoxes) c.push_back(box->currentIndex());
  return c;
}

// Restores what Choices returned; a list of another size is ignored. For {1, 2, 0, 0, 1} the page
// shows Day with "MinPerHourFor", and the third aggregate box stands at "MinForLast".
void StatisticsWidget::Choose(const std::vector<int>& c) {
  if (c.size() != 5) return;
  auto pick = [](Wt::WComboBox* box, int index) {
    // An index the box does not have leaves its present choice alone.
    if (index >= 0 && index < box->count()) box->setCurrentIndex(index);
  };
  pick(periodBox, c[0]);
  // Has to run between the two picks: it fills the type list for the restored period and resets
  // the type to 0, which would undo a type picked earlier.
  FillTypeList();
  pick(typeBox, c[1]);
  for (int i = 0; i < 3; ++i) pick(aggregateBoxes[i], c[2 + i]);
  FillData();
}

void StatisticsWidget::OnPeriodChanged() {
  FillTypeList();
  FillData();
}

void StatisticsWidget::OnSelectionChanged() { FillData(); }

void StatisticsWidget::OnClear() {
  // A forged click of a read-only page changes nothing, whatever the client would say.
  if (IsReadOnly() || clearQuestion_) return;
  // The counters go for good: the question names the period and the type they are of,
  // and the selection is taken now, so that Ok clears what was asked about.
  const StatSelection selection = Selection();
  const std::size_t count = StatVariablesFor(selection).size();
  clearQuestion_ = new Wt::WMessageBox(Wt::WString::tr("Clear"),
                                       Wt::WString::tr("Clear statistics question")
                                           .arg(periodBox->currentText())
                                           .arg(typeBox->currentText())
                                           .arg(std::to_string(count)),
                                       Wt::Warning, Wt::Ok | Wt::Cancel);
  // The answer may come after the page has gone. The token expires with the page, and the callback
  // then returns before it touches any member.
  std::weak_ptr<void> alive = lifeToken();
  clearQuestion_->exec([this, alive, selection](Wt::StandardButton b) {
    if (alive.expired()) return;
    Wt::WMessageBox* box = clearQuestion_;
    clearQuestion_ = nullptr;
    // The box is still running this callback, so it cannot be deleted right here; the delete is
    // posted to run as a later event.
    if (Wt::WApplication* app = Wt::WApplication::instance()) app->post([box]() { delete box; }, box->lifeToken());
    if (b != Wt::Ok) return;
    ResetStatVariables(
        StatVariablesFor(selection), [this](const std::string& path) { return ResetStatisticsVariable(path); },
        [this](const StatVariable& v) {
          // Runs just for variables whose reset succeeded, so a counter that could not be cleared
          // keeps its old figure on the page.
          if (Wt::WText* label = ValueLabel(v)) label->setText(Wt::WString("0"));
        });
  });
}

}  // namespace ADMIN_WC
