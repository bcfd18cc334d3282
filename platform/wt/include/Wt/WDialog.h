// Dialogs, message boxes and popup menus. None of them blocks: exec takes a continuation
// and returns at once; the continuation runs as a later event of the session when the
// user answers, or never when the session ends or the dialog is deleted first.
#pragma once
#include <Wt/WWidget.h>

#include <functional>

namespace Wt {

class WDialog : public WWidget {
 public:
  enum DialogCode { Rejected = 0, Accepted = 1 };
  // Shown over the page (hidden until show or exec). Owned by parent when one is given,
  // else by the session.
  explicit WDialog(const WString& windowTitle = WString(), WObject* parent = nullptr);
  ~WDialog() override;
  const char* kind() const override { return "dialog"; }

  WContainerWidget* contents() const { return contents_; }
  WContainerWidget* footer() const { return footer_; }
  void setWindowTitle(const WString& title);
  const WString& windowTitle() const { return title_; }
  void setCaption(const WString& title) { setWindowTitle(title); }
  void setModal(bool modal);
  bool isModal() const override { return modal_; }
  void setResizable(bool r);
  void setClosable(bool c);
  void rejectWhenEscapePressed(bool enable = true) { rejectOnEscape_ = enable; }

  // Shows the dialog; then runs when the dialog is done, as a later event.
  void exec(std::function<void(DialogCode)> then = {});
  virtual void accept() { done(Accepted); }
  virtual void reject() { done(Rejected); }
  virtual void done(DialogCode code);
  DialogCode result() const { return result_; }

  Signal<DialogCode>& finished() { return finished_; }
  // Enter or Escape pressed inside the dialog (not in a multi-line field).
  EventSignal& enterPressed() { return enterPressed_; }
  EventSignal& escapePressed() { return escapePressed_; }

  bool isOverlay() const override { return true; }
  void renderProps(Json& out) const override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;

 protected:
  std::function<void(DialogCode)> then_;

 private:
  WString title_;
  WContainerWidget* contents_;
  WContainerWidget* footer_;
  bool modal_ = true;
  bool resizable_ = false;
  bool closable_ = false;
  bool rejectOnEscape_ = false;
  DialogCode result_ = Rejected;
  Signal<DialogCode> finished_;
  EventSignal enterPressed_;
  EventSignal escapePressed_;
};

class WMessageBox : public WDialog {
 public:
  WMessageBox(WObject* parent = nullptr);
  WMessageBox(const WString& caption, const WString& text, Icon icon, int buttons,
              WObject* parent = nullptr);
  const char* kind() const override { return "messagebox"; }
  void setText(const WString& text);
  const WString& text() const { return text_; }
  void setIcon(Icon icon);
  Icon icon() const { return icon_; }
  void setButtons(int buttons);
  WPushButton* button(StandardButton b) const;
  StandardButton buttonResult() const { return result_; }
  Signal<StandardButton>& buttonClicked() { return buttonClicked_; }

  // Shows the box; then runs with the clicked button as a later event.
  void exec(std::function<void(StandardButton)> then);
  using WWidget::show;
  // A box of its own that deletes itself once answered.
  static void show(const WString& caption, const WString& text, int buttons,
                   std::function<void(StandardButton)> then = {});
  void renderProps(Json& out) const override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;

 private:
  void clickButton(StandardButton b);
  WString text_;
  Icon icon_ = NoIcon;
  std::vector<std::pair<StandardButton, WPushButton*>> buttons_;
  StandardButton result_ = NoButton;
  Signal<StandardButton> buttonClicked_;
  std::function<void(StandardButton)> thenButton_;
};

class WPopupMenu;

class WMenuItem : public WWidget {
 public:
  WMenuItem(const WString& text, WPopupMenu* menu);
  const char* kind() const override { return "menuitem"; }
  const WString& text() const { return text_; }
  void setText(const WString& t);
  void setIcon(const std::string& url);
  void setData(void* d) { data_ = d; }
  void* data() const { return data_; }
  // A checkable item shows a check mark; choosing it toggles the mark first.
  void setCheckable(bool on);
  bool isCheckable() const { return checkable_; }
  void setChecked(bool on);
  bool isChecked() const { return checked_; }
  EventSignal& triggered() { return triggered_; }
  void renderProps(Json& out) const override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;

 private:
  WPopupMenu* menu_;
  WString text_;
  std::string icon_;
  void* data_ = nullptr;
  bool checkable_ = false, checked_ = false;
  EventSignal triggered_;
};

class WPopupMenu : public WWidget {
 public:
  explicit WPopupMenu(WObject* parent = nullptr);
  const char* kind() const override { return "menu"; }
  WMenuItem* addItem(const WString& text);
  WMenuItem* addItem(const std::string& iconPath, const WString& text);
  void addSeparator();
  // Shows the menu at the event's position.
  void popup(const WMouseEvent& at);
  // Shows the menu; then runs with the chosen item (null when dismissed) as a later event.
  void exec(const WMouseEvent& at, std::function<void(WMenuItem*)> then);
  WMenuItem* result() const { return result_; }
  Signal<WMenuItem*>& triggered() { return triggered_; }
  EventSignal& aboutToHide() { return aboutToHide_; }
  bool isOverlay() const override { return true; }
  void renderProps(Json& out) const override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;

 private:
  friend class WMenuItem;
  void finish(WMenuItem* item);
  int x_ = 0, y_ = 0;
  WMenuItem* result_ = nullptr;
  Signal<WMenuItem*> triggered_;
  EventSignal aboutToHide_;
  std::function<void(WMenuItem*)> then_;
};

}  // namespace Wt
