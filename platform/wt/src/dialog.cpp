/*
 * Implements dialogs, message boxes and popup menus as hidden widgets drawn in the application's
 * overlay layer. None of them blocks: exec() stores a callback and shows the widget, and done(),
 * clickButton() or finish() later hides it, emits the signals and posts the callback as a separate
 * event. Browser events enter through handleEvent(), which with apply off only tells whether an
 * event is acceptable and with apply on carries it out. Life tokens guard the steps that may run
 * after a widget was deleted.
 */
#include <Wt/WApplication.h>
#include <Wt/WDialog.h>

#include <nlohmann/json.hpp>

namespace Wt {

// ---------------------------------------------------------------- WDialog

WDialog::WDialog(const WString& windowTitle, WObject* parent) : WWidget(nullptr), title_(windowTitle) {
  contents_ = new WContainerWidget();
  contents_->addStyleClass("Wt-dialog-body");
  footer_ = new WContainerWidget();
  footer_->addStyleClass("Wt-dialog-footer");
  // Ownership and drawing are set separately: setParent() names the owner, insertRenderChild() the
  // place among the drawn children.
  contents_->setParent(this);
  footer_->setParent(this);
  insertRenderChild(0, contents_);
  insertRenderChild(1, footer_);
  WWidget::setHidden(true);
  WApplication* a = app();
  // The given parent owns the dialog, else the overlay layer does. Either way it is drawn in the
  // overlay layer.
  if (parent) setParent(parent);
  else if (a) setParent(a->overlayLayer());
  if (a) a->addOverlay(this);
}

WDialog::~WDialog() { deleteChildren(); }

void WDialog::setWindowTitle(const WString& title) {
  title_ = title;
  markChanged();
}

void WDialog::setModal(bool modal) {
  modal_ = modal;
  markChanged();
}

void WDialog::setResizable(bool r) {
  resizable_ = r;
  markChanged();
}

void WDialog::setClosable(bool c) {
  closable_ = c;
  markChanged();
}

// Returns at once; the answer arrives through then. Calling it again before done() replaces the
// stored callback.
void WDialog::exec(std::function<void(DialogCode)> then) {
  then_ = std::move(then);
  show();
}

void WDialog::done(DialogCode code) {
  result_ = code;
  hide();
  // Emptied before finished_ is emitted, so a slot that calls exec() again can store a new
  // callback without losing it.
  auto then = std::move(then_);
  then_ = nullptr;
  std::weak_ptr<void> guard = lifeToken();
  finished_.emit(code);
  // Runs as a later event, and not at all if the dialog has been deleted by then.
  if (then && app()) app()->post([then, code]() { then(code); }, guard);
}

void WDialog::renderProps(Json& out) const {
  WWidget::renderProps(out);
  out["title"] = title_.toUTF8();
  if (modal_) out["modal"] = true;
  if (resizable_) out["resize"] = true;
  // The same condition decides in handleEvent() whether "close" is accepted; keep the two in step.
  if (closable_ || rejectOnEscape_) out["closable"] = true;
}

bool WDialog::handleEvent(const std::string& signal, const Json& value, bool apply) {
  // These three events carry no data, so one that comes with a value is refused.
  if (!value.is_null() && (signal == "enter" || signal == "escape" || signal == "close")) return false;
  if (signal == "enter") {
    if (apply) enterPressed_.emit();
    return true;
  }
  if (signal == "escape") {
    if (apply) {
      // The signal is emitted even when Escape doesn't reject the dialog.
      escapePressed_.emit();
      if (rejectOnEscape_) reject();
    }
    return true;
  }
  if (signal == "close") {
    if (!closable_ && !rejectOnEscape_) return false;
    if (apply) reject();
    return true;
  }
  return WWidget::handleEvent(signal, value, apply);
}

// ---------------------------------------------------------------- WMessageBox

namespace {
// The order here is the order of the buttons in the footer, whatever the caller's order: Cancel |
// Ok shows Ok first.
const std::pair<StandardButton, const char*> kButtons[] = {
    {Ok, "Ok"},         {Yes, "Yes"},       {YesAll, "Yes to All"}, {Retry, "Retry"},
    {No, "No"},         {NoAll, "No to All"}, {Abort, "Abort"},     {Ignore, "Ignore"},
    {Cancel, "Cancel"}};
const char* iconName(Icon i) {
  switch (i) {
    case Information: return "information";
    case Warning: return "warning";
    case Critical: return "critical";
    case Question: return "question";
    default: return "";
  }
}
}  // namespace

WMessageBox::WMessageBox(WObject* parent) : WDialog(WString(), parent) {}

WMessageBox::WMessageBox(const WString& caption, const WString& text, Icon icon, int buttons,
                         WObject* parent)
    : WDialog(caption, parent), text_(text), icon_(icon) {
  setButtons(buttons);
}

void WMessageBox::setText(const WString& text) {
  text_ = text;
  markChanged();
}

void WMessageBox::setIcon(Icon icon) {
  icon_ = icon;
  markChanged();
}

// buttons is a bit mask; bits that match no table entry are ignored. buttons_ holds bare pointers
// to the footer's buttons, so both are emptied together.
void WMessageBox::setButtons(int buttons) {
  footer()->clear();
  buttons_.clear();
  for (auto& b : kButtons) {
    if (!(buttons & b.first)) continue;
    auto* btn = new WPushButton(b.second, footer());
    StandardButton which = b.first;
    btn->clicked().connect(this, [this, which]() { clickButton(which); });
    buttons_.emplace_back(which, btn);
  }
}

WPushButton* WMessageBox::button(StandardButton b) const {
  for (auto& p : buttons_)
    if (p.first == b) return p.second;
  return nullptr;
}

void WMessageBox::clickButton(StandardButton b) {
  result_ = b;
  // Taken out first, so that a slot which calls exec() again can store its own callback.
  auto then = std::move(thenButton_);
  thenButton_ = nullptr;
  std::weak_ptr<void> guard = lifeToken();
  // Fetched now, because after done() the box may no longer exist to be asked.
  WApplication* a = app();
  // Only Ok, Yes and YesAll count as accepted; Retry or Ignore end as Rejected, so callers who
  // need the difference must look at the button.
  done(b == Ok || b == Yes || b == YesAll ? Accepted : Rejected);
  // done() emits finished_, and a slot there may delete this box; its members must not be touched
  // then.
  if (guard.expired()) return;
  buttonClicked_.emit(b);
  // Uses only local copies, since a slot of buttonClicked_ may have deleted the box too.
  if (then && a) a->post([then, b]() { then(b); }, guard);
}

void WMessageBox::exec(std::function<void(StandardButton)> then) {
  thenButton_ = std::move(then);
  WDialog::exec();
}

// Without a current application nothing is shown and then is not called.
void WMessageBox::show(const WString& caption, const WString& text, int buttons,
                       std::function<void(StandardButton)> then) {
  WApplication* a = WApplication::instance();
  if (!a) return;
  auto* box = new WMessageBox(caption, text, Information, buttons);
  box->buttonClicked().connect(box, [a, box, then](StandardButton b) {
    // The box goes once the answer is known; the caller's code runs as a later event.
    if (then) a->post([then, b]() { then(b); });
    // Deleting the box right here would destroy it while its own signal is being emitted. The
    // token drops the event if something else deleted the box first.
    a->post([box]() { delete box; }, box->lifeToken());
  });
  box->WDialog::exec();
}

void WMessageBox::renderProps(Json& out) const {
  WDialog::renderProps(out);
  out["text"] = text_.toUTF8();
  out["icon"] = iconName(icon_);
}

// Handles Enter itself, so enterPressed_ isn't emitted for a message box.
bool WMessageBox::handleEvent(const std::string& signal, const Json& value, bool apply) {
  if (signal == "enter" && value.is_null()) {
    // Enter answers with the first accepting button, else the first one.
    if (buttons_.empty()) return false;
    if (apply) {
      // With Retry and Cancel there is neither Ok nor Yes, so the front one, Retry, is the answer.
      StandardButton b = buttons_.front().first;
      for (auto& p : buttons_)
        if (p.first == Ok || p.first == Yes) {
          b = p.first;
          break;
        }
      clickButton(b);
    }
    return true;
  }
  return WDialog::handleEvent(signal, value, apply);
}

// ---------------------------------------------------------------- WPopupMenu

WMenuItem::WMenuItem(const WString& text, WPopupMenu* menu) : WWidget(nullptr), menu_(menu), text_(text) {}

void WMenuItem::setText(const WString& t) {
  text_ = t;
  markChanged();
}

void WMenuItem::setIcon(const std::string& url) {
  icon_ = url;
  markChanged();
}

void WMenuItem::setCheckable(bool on) {
  checkable_ = on;
  markChanged();
}

void WMenuItem::setChecked(bool on) {
  checked_ = on;
  markChanged();
}

void WMenuItem::renderProps(Json& out) const {
  WWidget::renderProps(out);
  out["t"] = text_.toUTF8();
  // Sent only for checkable items, so a missing "chk" differs from an unchecked false.
  if (checkable_) out["chk"] = checked_;
  if (!icon_.empty()) out["icon"] = icon_;
}

bool WMenuItem::handleEvent(const std::string& signal, const Json& value, bool apply) {
  // A separator is an ordinary item marked by its style class, so it has to be refused here.
  if (signal != "select" || !value.is_null() || hasStyleClass("Wt-separator")) return false;
  if (apply) {
    std::weak_ptr<void> g = lifeToken();
    // Toggled before the signal, so slots see the new state.
    if (checkable_) setChecked(!checked_);
    triggered_.emit();
    // A slot of triggered_ may have deleted this item, and menu_ with it out of reach.
    if (!g.expired()) menu_->finish(this);
  }
  return true;
}

WPopupMenu::WPopupMenu(WObject* parent) : WWidget(nullptr) {
  WWidget::setHidden(true);
  WApplication* a = app();
  if (parent) setParent(parent);
  else if (a) setParent(a->overlayLayer());
  if (a) a->addOverlay(this);
}

WMenuItem* WPopupMenu::addItem(const WString& text) { return addItem(std::string(), text); }

WMenuItem* WPopupMenu::addItem(const std::string& iconPath, const WString& text) {
  auto* item = new WMenuItem(text, this);
  if (!iconPath.empty()) item->setIcon(iconPath);
  item->setParent(this);
  insertRenderChild(static_cast<int>(renderChildren().size()), item);
  return item;
}

void WPopupMenu::addSeparator() {
  auto* item = addItem(WString());
  item->addStyleClass("Wt-separator");
}

void WPopupMenu::popup(const WMouseEvent& at) {
  x_ = at.x;
  y_ = at.y;
  // Clears the choice of an earlier showing.
  result_ = nullptr;
  markChanged();
  show();
}

void WPopupMenu::exec(const WMouseEvent& at, std::function<void(WMenuItem*)> then) {
  then_ = std::move(then);
  popup(at);
}

// Ends one showing of the menu; a null item means it was dismissed without a choice, and then
// triggered_ is not emitted.
void WPopupMenu::finish(WMenuItem* item) {
  result_ = item;
  hide();
  auto then = std::move(then_);
  then_ = nullptr;
  std::weak_ptr<void> guard = lifeToken();
  if (item) triggered_.emit(item);
  // A slot of triggered_ may have deleted the menu.
  if (guard.expired()) return;
  aboutToHide_.emit();
  if (then && app()) {
    std::weak_ptr<void> itemGuard = item ? item->lifeToken() : guard;
    // If the item is deleted before this event runs, the callback gets null, just as after a
    // dismissal; if the menu is deleted, it isn't called.
    app()->post([then, item, itemGuard]() { then(itemGuard.expired() ? nullptr : item); }, guard);
  }
}

void WPopupMenu::renderProps(Json& out) const {
  WWidget::renderProps(out);
  out["x"] = x_;
  out["y"] = y_;
}

bool WPopupMenu::handleEvent(const std::string& signal, const Json& value, bool apply) {
  if (signal == "dismiss" && value.is_null()) {
    if (apply) finish(nullptr);
    return true;
  }
  return WWidget::handleEvent(signal, value, apply);
}

}  // namespace Wt
