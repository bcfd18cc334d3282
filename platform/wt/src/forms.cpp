/*
 * Server-side state of the form widgets, plus a calendar date type and the picker built on it.
 * Setters change the fields and call markChanged, renderProps writes them as JSON for the client,
 * and setFieldFromClient stores what the client sends back. In the selection box that last step
 * relies on acceptsField having passed the value first. Radio buttons and their group point at one
 * another without owning, so both destructors cut the link. WDate checks itself on construction,
 * so date arithmetic and parsing report failure as an invalid date.
 */
#include <Wt/WFormWidgets.h>
#include <Wt/WValidator.h>

#include <atomic>
#include <ctime>
#include <string>
#include <nlohmann/json.hpp>

namespace Wt {

// ---------------------------------------------------------------- WSelectionBox

WSelectionBox::WSelectionBox(WContainerWidget* parent) : WFormWidget(parent) {}

void WSelectionBox::addItem(const WString& text) {
  items_.push_back(text);
  markChanged();
}

// Rows above the removed one move down by one, and the selection follows its items: removing row 2
// from the selection {1, 2, 4} leaves {1, 3}. An index outside the list changes nothing.
void WSelectionBox::removeItem(int index) {
  if (index < 0 || index >= count()) return;
  items_.erase(items_.begin() + index);
  std::set<int> kept;
  for (int r : selected_)
    if (r != index) kept.insert(r > index ? r - 1 : r);
  selected_.swap(kept);
  // current_ is the lowest selected row, or -1 when nothing is selected; the other members that
  // change the selection keep the same rule.
  current_ = selected_.empty() ? -1 : *selected_.begin();
  markChanged();
}

void WSelectionBox::clear() {
  items_.clear();
  selected_.clear();
  current_ = -1;
  markChanged();
}

WString WSelectionBox::itemText(int index) const {
  return index < 0 || index >= count() ? WString() : items_[index];
}

// An index outside the list is not ignored: it clears the selection, so -1 serves as "none".
void WSelectionBox::setCurrentIndex(int index) {
  selected_.clear();
  if (index >= 0 && index < count() && mode_ != NoSelection) selected_.insert(index);
  current_ = selected_.empty() ? -1 : index;
  markChanged();
}

// The set comes in ascending order, so single selection keeps the lowest valid row. With six
// items, {-1, 3, 5} becomes {3} in SingleSelection and {3, 5} in ExtendedSelection.
void WSelectionBox::setSelectedIndexes(const std::set<int>& rows) {
  selected_.clear();
  if (mode_ != NoSelection)
    for (int r : rows) {
      if (r < 0 || r >= count()) continue;
      selected_.insert(r);
      if (mode_ == SingleSelection) break;
    }
  current_ = selected_.empty() ? -1 : *selected_.begin();
  markChanged();
}

void WSelectionBox::clearSelection() { setSelectedIndexes({}); }

void WSelectionBox::setSelectionMode(SelectionMode mode) {
  mode_ = mode;
  std::set<int> rows;
  // The old rows are moved out first, because setSelectedIndexes clears selected_ before it reads
  // its argument. Passing selected_ itself would lose the selection. Going from extended to single
  // keeps the lowest row.
  rows.swap(selected_);
  setSelectedIndexes(rows);
}

// Compares the UTF-8 bytes, so case matters; of several equal items the first is found.
int WSelectionBox::findText(const WString& text) const {
  for (int i = 0; i < count(); ++i)
    if (items_[i].toUTF8() == text.toUTF8()) return i;
  return -1;
}

void WSelectionBox::setVerticalSize(int rows) {
  rows_ = rows;
  markChanged();
}

void WSelectionBox::renderProps(Json& out) const {
  WFormWidget::renderProps(out);
  Json items = Json::array();
  for (auto& i : items_) items.push_back(i.toUTF8());
  out["items"] = items;
  out["v"] = current_;
  out["rows"] = rows_;
  out["onchange"] = true;
  if (mode_ == ExtendedSelection) {
    out["multi"] = true;
    Json sel = Json::array();
    for (int r : selected_) sel.push_back(r);
    out["sel"] = sel;
  } else if (mode_ == NoSelection) {
    out["nosel"] = true;
  }
}

// A single selection comes as its row (-1 for none); an extended one as the array of
// its rows, each once and in the list.
bool WSelectionBox::acceptsField(const Json& value) const {
  if (readOnly_ || mode_ == NoSelection) return false;
  if (value.is_number_integer()) {
    // Compared as long long before narrowing: 4294967296 is refused here instead of turning into
    // row 0 as an int.
    long long v = value.get<long long>();
    return v >= -1 && v < count();
  }
  // Rows may not repeat, so a valid array cannot be longer than the list; testing the size first
  // bounds the loop below.
  if (mode_ != ExtendedSelection || !value.is_array() || value.size() > items_.size()) return false;
  std::set<long long> seen;
  for (const auto& r : value) {
    if (!r.is_number_integer()) return false;
    long long v = r.get<long long>();
    if (v < 0 || v >= count() || !seen.insert(v).second) return false;
  }
  return true;
}

// Checks nothing itself: the conversions and the row range hold for values that acceptsField has
// passed. The state comes from the client, so there is no markChanged as in the setters.
void WSelectionBox::setFieldFromClient(const Json& value) {
  if (value.is_array()) {
    selected_.clear();
    for (const auto& r : value) selected_.insert(r.get<int>());
    current_ = selected_.empty() ? -1 : *selected_.begin();
  } else {
    current_ = value.get<int>();
    selected_.clear();
    if (current_ >= 0) selected_.insert(current_);
  }
}

// The change event must carry a null value; the rows themselves arrive through setFieldFromClient.
// With apply false the call merely tells whether the event would be accepted.
bool WSelectionBox::handleEvent(const std::string& signal, const Json& value, bool apply) {
  if (signal == "change") {
    if (!value.is_null() || readOnly_ || mode_ == NoSelection) return false;
    if (apply) {
      // An emptied selection has no row to report, so it emits changed_ alone.
      if (current_ >= 0) activated_.emit(current_);
      changed_.emit();
    }
    return true;
  }
  return WFormWidget::handleEvent(signal, value, apply);
}

// ---------------------------------------------------------------- WRadioButton

WRadioButton::WRadioButton(WContainerWidget* parent) : WCheckBox(parent) {}
WRadioButton::WRadioButton(const WString& text, WContainerWidget* parent) : WCheckBox(text, parent) {}

// Leaves the group, which would otherwise keep a dangling pointer in buttons_.
WRadioButton::~WRadioButton() {
  if (group_) group_->removeButton(this);
}

// Checking a button unchecks the rest of its group; unchecking it may leave the group with none
// checked.
void WRadioButton::setChecked(bool c) {
  WCheckBox::setChecked(c);
  if (c && group_) group_->checkedNow(this);
}

void WRadioButton::renderProps(Json& out) const {
  WCheckBox::renderProps(out);
  out["radio"] = group_ ? group_->name() : id();
}

// A choice made in the client gets the same treatment as setChecked, so the server's copy of the
// group also ends with one button checked.
void WRadioButton::setFieldFromClient(const Json& value) {
  WCheckBox::setFieldFromClient(value);
  if (isChecked() && group_) group_->checkedNow(this);
}

// ---------------------------------------------------------------- WButtonGroup

WButtonGroup::WButtonGroup(WObject* parent) : WObject(parent) {
  // The counter is shared by the groups of the whole process, possibly across threads, hence
  // atomic. The first group is named "g1".
  static std::atomic<unsigned> next{0};
  name_ = "g" + std::to_string(++next);
}

// The buttons may outlive the group, and their destructors look at group_, so it must be null by
// then.
WButtonGroup::~WButtonGroup() {
  for (auto& b : buttons_) b.first->group_ = nullptr;
}

// A button belongs to one group at a time and is taken out of its old one first. Adding it again
// to the same group does nothing, and its id stays.
void WButtonGroup::addButton(WRadioButton* button, int id) {
  if (!button || button->group_ == this) return;
  if (button->group_) button->group_->removeButton(button);
  button->group_ = this;
  // A negative id stands for the position: the third button added this way gets 2.
  buttons_.emplace_back(button, id >= 0 ? id : static_cast<int>(buttons_.size()));
  // A button that arrives checked wins over the one checked before.
  if (button->isChecked()) checkedNow(button);
}

void WButtonGroup::removeButton(WRadioButton* button) {
  for (auto it = buttons_.begin(); it != buttons_.end(); ++it)
    if (it->first == button) {
      button->group_ = nullptr;
      buttons_.erase(it);
      // The erase has invalidated the iterator, so the loop must not go on.
      return;
    }
}

int WButtonGroup::checkedId() const {
  for (auto& b : buttons_)
    if (b.first->isChecked()) return b.second;
  return -1;
}

WRadioButton* WButtonGroup::checkedButton() const {
  for (auto& b : buttons_)
    if (b.first->isChecked()) return b.first;
  return nullptr;
}

// Null unchecks the whole group. Otherwise setChecked brings the group into line through
// checkedNow.
void WButtonGroup::setCheckedButton(WRadioButton* button) {
  if (button) {
    button->setChecked(true);
    return;
  }
  for (auto& b : buttons_) b.first->WCheckBox::setChecked(false);
}

// The qualified call goes past WRadioButton's override, which adds nothing when unchecking.
// Buttons already unchecked are left alone.
void WButtonGroup::checkedNow(WRadioButton* button) {
  for (auto& b : buttons_)
    if (b.first != button && b.first->isChecked()) b.first->WCheckBox::setChecked(false);
}

// ---------------------------------------------------------------- WGroupBox

WGroupBox::WGroupBox(WContainerWidget* parent) : WContainerWidget(parent) {}
WGroupBox::WGroupBox(const WString& title, WContainerWidget* parent) : WContainerWidget(parent), title_(title) {}

void WGroupBox::setTitle(const WString& title) {
  title_ = title;
  markChanged();
}

void WGroupBox::renderProps(Json& out) const {
  WContainerWidget::renderProps(out);
  out["title"] = title_.toUTF8();
}

// ---------------------------------------------------------------- WSpinBox

WSpinBox::WSpinBox(WContainerWidget* parent) : WLineEdit(parent) { setText("0"); }

// The text stays as it is; value() applies the new limits when read. With "50" in the field and a
// range of 0 to 10, value() gives 10.
void WSpinBox::setRange(int minimum, int maximum) {
  min_ = minimum;
  max_ = maximum;
  markChanged();
}

void WSpinBox::setValue(int v) { setText(std::to_string(std::max(min_, std::min(max_, v)))); }

// Empty text, or text with something after the number such as "12a", gives 0. The clamping is done
// in long, before the cast, so a number too big for int ends at the limit instead of wrapping.
int WSpinBox::value() const {
  const std::string t = text().toUTF8();
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 10);
  if (t.empty() || *end) return 0;
  return static_cast<int>(std::max<long>(min_, std::min<long>(max_, v)));
}

void WSpinBox::renderProps(Json& out) const {
  WLineEdit::renderProps(out);
  out["min"] = min_;
  out["maxv"] = max_;
}

// ---------------------------------------------------------------- WDate

namespace {
// Days from 1970-01-01 of a civil date and back (Howard Hinnant's algorithms).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969, era
  // 4, year of era 369, day of year 306: 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, int& y, int& m, int& d) {
  z += 719468;
  // Division truncates towards zero, so negative values are shifted first to make the era round
  // down.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March as 0; 10 and 11 are January and February, which belong to the next civil
  // year, hence the extra one on the next line.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// The month indexes the table and must be 1 to 12; the WDate constructor tests it before calling.
// 2000 is a leap year, 1900 is not.
int daysInMonth(int y, int m) {
  static const int n[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : n[m - 1];
}
}  // namespace

// An impossible date such as 2023-02-29 returns before valid_ is set.
WDate::WDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return;
  valid_ = true;
  y_ = year;
  m_ = month;
  d_ = day;
}

long long WDate::toDays() const { return valid_ ? daysFromCivil(y_, m_, d_) : 0; }

WDate WDate::fromDays(long long days) {
  int y, m, d;
  civilFromDays(days, y, m, d);
  return WDate(y, m, d);
}

WDate WDate::addDays(int n) const { return valid_ ? fromDays(toDays() + n) : WDate(); }

WDate WDate::addMonths(int n) const {
  if (!valid_) return WDate();
  int total = y_ * 12 + (m_ - 1) + n;
  int y = total / 12, m = total % 12 + 1;
  // The day is cut to the length of the target month: 2024-01-31 plus one month is 2024-02-29.
  return WDate(y, m, std::min(d_, daysInMonth(y, m)));
}

int WDate::dayOfWeek() const {
  long long z = toDays();  // 1970-01-01 was a Thursday
  // Adding 7 keeps the remainder positive for days before 1970: day -1 gives (-1 + 7 + 3) % 7 = 2,
  // a Wednesday.
  int w = static_cast<int>(((z % 7) + 7 + 3) % 7);  // 0 Monday
  return w + 1;
}

// Longer patterns are tried first, or "yyyy" would be taken as two "yy". For 2024-03-05, "d.M.yy"
// gives "5.3.24".
WString WDate::toString(const std::string& f) const {
  if (!valid_) return WString();
  std::string out;
  char buf[16];
  for (size_t i = 0; i < f.size();) {
    if (f.compare(i, 4, "yyyy") == 0) { std::snprintf(buf, sizeof buf, "%04d", y_); out += buf; i += 4; }
    else if (f.compare(i, 2, "yy") == 0) { std::snprintf(buf, sizeof buf, "%02d", y_ % 100); out += buf; i += 2; }
    else if (f.compare(i, 2, "MM") == 0) { std::snprintf(buf, sizeof buf, "%02d", m_); out += buf; i += 2; }
    else if (f.compare(i, 2, "dd") == 0) { std::snprintf(buf, sizeof buf, "%02d", d_); out += buf; i += 2; }
    else if (f[i] == 'M') { out += std::to_string(m_); ++i; }
    else if (f[i] == 'd') { out += std::to_string(d_); ++i; }
    else out += f[i++];
  }
  return WString::fromUTF8(out);
}

// The inverse of toString: the text must match the format to its last character. A two-digit year
// falls in 2000 to 2099. Parts the format lacks stay -1, so the constructor refuses the result, as
// it does 31 February.
WDate WDate::fromString(const WString& text, const std::string& f) {
  const std::string t = text.toUTF8();
  size_t p = 0;
  int y = -1, m = -1, d = -1;
  auto digits = [&](size_t minN, size_t maxN, int& v) {
    size_t n = 0;
    v = 0;
    while (n < maxN && p < t.size() && t[p] >= '0' && t[p] <= '9') v = v * 10 + (t[p++] - '0'), ++n;
    return n >= minN;
  };
  for (size_t i = 0; i < f.size();) {
    bool ok = true;
    if (f.compare(i, 4, "yyyy") == 0) { ok = digits(4, 4, y); i += 4; }
    else if (f.compare(i, 2, "yy") == 0) { ok = digits(2, 2, y); y += 2000; i += 2; }
    else if (f.compare(i, 2, "MM") == 0) { ok = digits(2, 2, m); i += 2; }
    else if (f.compare(i, 2, "dd") == 0) { ok = digits(2, 2, d); i += 2; }
    else if (f[i] == 'M') { ok = digits(1, 2, m); ++i; }
    else if (f[i] == 'd') { ok = digits(1, 2, d); ++i; }
    else { ok = p < t.size() && t[p] == f[i]; ++p; ++i; }
    if (!ok) return WDate();
  }
  if (p != t.size()) return WDate();
  return WDate(y, m, d);
}

WDate WDate::currentServerDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The server's local time zone decides the day. localtime_r fills our own struct, so threads do
  // not share a static one.
  localtime_r(&now, &tm);
  return WDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// ---------------------------------------------------------------- WDatePicker

WDatePicker::WDatePicker(WContainerWidget* parent) : WContainerWidget(parent) {
  addStyleClass("Wt-datepicker");
  setFlow(Horizontal);
  edit_ = new WLineEdit(this);
  open_ = new WPushButton("...", this);
  popup_ = new WContainerWidget(this);
  popup_->addStyleClass("Wt-calendar");
  popup_->hide();
  auto* head = new WContainerWidget(popup_);
  head->setFlow(Horizontal);
  auto* prev = new WPushButton("<", head);
  caption_ = new WText("", PlainText, head);
  auto* next = new WPushButton(">", head);
  days_ = new WContainerWidget(popup_);
  // shown_ is the first of a month, so stepping from it does not shorten the day.
  prev->clicked().connect(this, [this]() { ShowMonth(shown_.addMonths(-1)); });
  next->clicked().connect(this, [this]() { ShowMonth(shown_.addMonths(1)); });
  open_->clicked().connect(this, [this]() {
    if (!popup_->isHidden()) {
      popup_->hide();
      return;
    }
    WDate d = date();
    ShowMonth(d.isValid() ? d : WDate::currentServerDate());
    popup_->show();
  });
  edit_->changed().connect(this, [this]() { changed_.emit(); });
}

void WDatePicker::setFormat(const std::string& format) { format_ = format; }

// The picker stores no date of its own: the text of the edit field is the state, parsed anew on
// each call.
WDate WDatePicker::date() const { return WDate::fromString(edit_->text(), format_); }

void WDatePicker::setDate(const WDate& d) { edit_->setText(d.isValid() ? d.toString(format_) : WString()); }

void WDatePicker::ShowMonth(const WDate& anyDay) {
  static const char* months[] = {"January", "February", "March", "April", "May", "June", "July",
                                 "August", "September", "October", "November", "December"};
  shown_ = WDate(anyDay.year(), anyDay.month(), 1);
  caption_->setText(std::string(months[shown_.month() - 1]) + " " + std::to_string(shown_.year()));
  days_->clear();
  WContainerWidget* week = nullptr;
  // Blank cells before the first: a month starting on Thursday (4) has lead 3, so cells 0 to 2 are
  // blank and cell 3 is day 1.
  const int lead = shown_.dayOfWeek() - 1;
  for (int cell = 0;; ++cell) {
    if (cell % 7 == 0) {
      WDate first = shown_.addDays(cell - lead);
      // The loop ends at the first week whose Monday is outside the month. Cell 0 is exempt, since
      // the Monday of the first week may lie in the month before.
      if (cell > 0 && first.month() != shown_.month()) break;
      week = new WContainerWidget(days_);
      week->setFlow(Horizontal);
    }
    WDate day = shown_.addDays(cell - lead);
    if (day.month() != shown_.month()) {
      auto* blank = new WText("", PlainText, week);
      blank->addStyleClass("Wt-cal-blank");
      continue;
    }
    auto* b = new WPushButton(std::to_string(day.day()), week);
    b->addStyleClass("Wt-cal-day");
    // day is captured by value because the loop's variable is gone when the click comes.
    b->clicked().connect(this, [this, day]() {
      setDate(day);
      popup_->hide();
      changed_.emit();
    });
  }
}

}  // namespace Wt
