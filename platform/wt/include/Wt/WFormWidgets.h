// More form widgets: a list of items with a visible height (WSelectionBox), a titled frame
// (WGroupBox), a number field (WSpinBox) and a date field with a calendar (WDatePicker).
#pragma once
#include <Wt/WWidget.h>

#include <set>
#include <string>
#include <vector>

namespace Wt {

// A list showing several items at once; none is selected at first (currentIndex -1).
// SingleSelection (the default) selects one row; ExtendedSelection lets the user select
// several (shift and control clicks); NoSelection takes no selection from the user.
class WSelectionBox : public WFormWidget {
 public:
  explicit WSelectionBox(WContainerWidget* parent = nullptr);
  const char* kind() const override { return "selectionbox"; }
  void addItem(const WString& text);
  void removeItem(int index);
  void clear();
  int count() const { return static_cast<int>(items_.size()); }
  WString itemText(int index) const;
  // -1 or an out-of-range index selects nothing.
  void setCurrentIndex(int index);
  int currentIndex() const { return current_; }
  WString currentText() const { return itemText(current_); }
  // Index of the first item of exactly this text (case-sensitive), or -1.
  int findText(const WString& text) const;
  void setSelectionMode(SelectionMode mode);
  SelectionMode selectionMode() const { return mode_; }
  // The selected rows, ascending; currentIndex is the lowest of them (or -1).
  const std::set<int>& selectedIndexes() const { return selected_; }
  // Rows out of the list are left out; in SingleSelection only the lowest is kept.
  void setSelectedIndexes(const std::set<int>& rows);
  void clearSelection();
  void setVerticalSize(int rows);
  int verticalSize() const { return rows_; }
  Signal<int>& activated() { return activated_; }
  Signal<int> activated_;
  void renderProps(Json& out) const override;
  bool acceptsField(const Json& value) const override;
  void setFieldFromClient(const Json& value) override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;

 private:
  std::vector<WString> items_;
  std::set<int> selected_;
  int current_ = -1;
  int rows_ = 10;
  SelectionMode mode_ = SingleSelection;
};

class WButtonGroup;

// A check box of a button group: checking it unchecks the group's others, and the user
// cannot uncheck it but by checking another.
class WRadioButton : public WCheckBox {
 public:
  explicit WRadioButton(WContainerWidget* parent = nullptr);
  WRadioButton(const WString& text, WContainerWidget* parent = nullptr);
  ~WRadioButton() override;
  void setChecked(bool c);
  WButtonGroup* group() const { return group_; }
  void renderProps(Json& out) const override;
  void setFieldFromClient(const Json& value) override;

 private:
  friend class WButtonGroup;
  WButtonGroup* group_ = nullptr;
};

// Radio buttons of which at most one is checked.
class WButtonGroup : public WObject {
 public:
  explicit WButtonGroup(WObject* parent = nullptr);
  ~WButtonGroup() override;
  void addButton(WRadioButton* button, int id = -1);
  void removeButton(WRadioButton* button);
  // The id of the checked button (its place when added without one), or -1.
  int checkedId() const;
  WRadioButton* checkedButton() const;
  void setCheckedButton(WRadioButton* button);
  const std::string& name() const { return name_; }

 private:
  friend class WRadioButton;
  void checkedNow(WRadioButton* button);
  std::vector<std::pair<WRadioButton*, int>> buttons_;
  std::string name_;
};

// A frame with a title around its children.
class WGroupBox : public WContainerWidget {
 public:
  explicit WGroupBox(WContainerWidget* parent = nullptr);
  WGroupBox(const WString& title, WContainerWidget* parent = nullptr);
  const char* kind() const override { return "groupbox"; }
  void setTitle(const WString& title);
  const WString& title() const { return title_; }
  void renderProps(Json& out) const override;

 private:
  WString title_;
};

// A whole number within bounds; the text is what the user typed (value() reads it).
class WSpinBox : public WLineEdit {
 public:
  explicit WSpinBox(WContainerWidget* parent = nullptr);
  const char* kind() const override { return "spinbox"; }
  void setRange(int minimum, int maximum);
  int minimum() const { return min_; }
  int maximum() const { return max_; }
  void setValue(int v);
  // The text as a number within the range; 0 when it does not read.
  int value() const;
  void renderProps(Json& out) const override;

 private:
  int min_ = 0, max_ = 99;
};

// A calendar date (proleptic Gregorian).
class WDate {
 public:
  WDate() = default;
  WDate(int year, int month, int day);
  bool isValid() const { return valid_; }
  bool isNull() const { return !valid_; }
  int year() const { return y_; }
  int month() const { return m_; }
  int day() const { return d_; }
  // Days since 1970-01-01 (negative before).
  long long toDays() const;
  WDate addDays(int n) const;
  WDate addMonths(int n) const;
  int dayOfWeek() const;  // 1 Monday ... 7 Sunday
  // Formats made of dd, d, MM, M, yyyy, yy and other characters taken literally.
  WString toString(const std::string& format) const;
  static WDate fromString(const WString& text, const std::string& format);
  static WDate fromDays(long long days);
  static WDate currentServerDate();
  bool operator==(const WDate& o) const { return valid_ == o.valid_ && y_ == o.y_ && m_ == o.m_ && d_ == o.d_; }

 private:
  bool valid_ = false;
  int y_ = 0, m_ = 0, d_ = 0;
};

// A line edit for a date in a format, and a button that opens a month calendar; a day
// clicked there becomes the field's text.
class WDatePicker : public WContainerWidget {
 public:
  explicit WDatePicker(WContainerWidget* parent = nullptr);
  void setFormat(const std::string& format);
  const std::string& format() const { return format_; }
  WLineEdit* lineEdit() const { return edit_; }
  // The field's date (invalid when the text is not a date of the format).
  WDate date() const;
  void setDate(const WDate& d);
  // The calendar shows as a pop-up over the page (the default) or in place.
  void setGlobalPopup(bool on) { (void)on; }
  EventSignal& changed() { return changed_; }
  EventSignal changed_;

 private:
  void ShowMonth(const WDate& anyDay);
  std::string format_ = "dd.MM.yyyy";
  WLineEdit* edit_;
  WPushButton* open_;
  WContainerWidget* popup_;
  WText* caption_ = nullptr;
  WContainerWidget* days_ = nullptr;
  WDate shown_;
};

}  // namespace Wt
