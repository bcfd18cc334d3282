/*
 * Keeps the server-side widget tree, turns it into JSON for the browser and takes the browser's
 * events back in. Setters store a value and report the widget to its WApplication through
 * markChanged(), while insertRenderChild() and removeRenderChild() keep kids_ and renderParent_ in
 * step. Each renderProps() override calls its base first and then adds its own keys. On the way
 * in, acceptsField() has to approve a value before setFieldFromClient() stores it, and
 * handleEvent() is built to be called once as a check and once to act.
 */
#include <Wt/WApplication.h>
#include <Wt/WLayout.h>
#include <Wt/WValidator.h>
#include <Wt/WWidget.h>

#include <algorithm>
#include <cctype>
#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include "internal.h"

namespace Wt {

// ---------------------------------------------------------------- WWidget

WWidget::WWidget(WContainerWidget* parent) : WObject(nullptr) {
  // Attaching comes before parenting, so under a parent of the same application
  // insertRenderChild() has no second attach to do. With no current application the widget stays
  // unattached until it is put under an attached parent. The derived part of the object does not
  // exist yet during these calls, so they cannot reach a subclass's override.
  WApplication* a = WApplication::instance();
  if (a) attachToApp(a);
  if (parent) parent->addWidget(this);
}

WWidget::~WWidget() {
  // Owned children go first, and each one's destructor takes it out of kids_ through
  // removeRenderChild(). Whatever is then left in kids_ is owned elsewhere and is only unlinked,
  // so that no renderParent_ keeps pointing at this object.
  deleteChildren();
  if (renderParent_) renderParent_->removeRenderChild(this);
  for (WWidget* k : kids_) k->renderParent_ = nullptr;
  kids_.clear();
  if (app_) app_->widgetDeleted(this);
}

WApplication* WWidget::app() const { return app_; }

void WWidget::attachToApp(WApplication* a) {
  // Returning here skips the kids too, so the walk relies on a subtree already sharing its root's
  // application.
  if (app_ == a) return;
  if (app_) app_->widgetDeleted(this);
  app_ = a;
  // Reset before widgetCreated(), because a mark earned with the former application must not carry
  // over to the new one.
  sent_ = false;
  if (app_) app_->widgetCreated(this);
  for (WWidget* k : kids_) k->attachToApp(a);
}

void WWidget::markChanged() {
  if (app_) app_->propsChanged(this);
}

void WWidget::refreshTexts() {
  markChanged();
  // Classes such as WText and WAnchor keep a WString and convert it in renderProps(), so marking
  // the whole subtree is enough to have the texts produced again.
  for (WWidget* k : kids_) k->refreshTexts();
}

// Marks this widget alone: renderProps() sends each widget's own hidden flag, unlike the disabled
// state, which is worked out from the ancestors.
void WWidget::setHidden(bool hidden) {
  if (hidden_ == hidden) return;
  hidden_ = hidden;
  markChanged();
}

bool WWidget::isVisible() const {
  for (const WWidget* w = this; w; w = w->renderParent_)
    if (w->hidden_) return false;
  // A chain without hidden widgets is not enough. A widget taken out by removeRenderChild() keeps
  // its app_, so the id must still resolve to this very object and the widget must hang on the
  // page.
  return app_ && app_->findWidget(id()) == this && internal::attachedToPage(this);
}

namespace {
void markSubtree(WWidget* w, void (*f)(WWidget*)) {
  f(w);
  for (WWidget* k : w->renderChildren()) markSubtree(k, f);
}
}  // namespace

void WWidget::setDisabled(bool disabled) {
  if (disabled_ == disabled) return;
  disabled_ = disabled;
  // The effective state of every descendant changes with it.
  markSubtree(this, [](WWidget* w) { w->markChanged(); });
}

// One disabled ancestor disables everything below it, but each widget keeps its own flag. Enabling
// the ancestor again therefore brings back the former mix of states.
bool WWidget::isEnabled() const {
  for (const WWidget* w = this; w; w = w->renderParent_)
    if (w->disabled_) return false;
  return true;
}

void WWidget::setStyleClass(const std::string& cls) {
  classes_.clear();
  std::string cur;
  // The appended space flushes the last name. For " a  b" the result is the two entries a and b,
  // because an empty run adds nothing. Only the space character separates names; a tab would stay
  // inside one.
  for (char c : cls + " ") {
    if (c == ' ') {
      if (!cur.empty()) classes_.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  markChanged();
}

// Takes a single class name and does not split it: "a b" would be stored as one entry, and
// hasStyleClass("a") would not find it.
void WWidget::addStyleClass(const std::string& cls) {
  if (!hasStyleClass(cls) && !cls.empty()) {
    classes_.push_back(cls);
    markChanged();
  }
}

void WWidget::removeStyleClass(const std::string& cls) {
  auto it = std::find(classes_.begin(), classes_.end(), cls);
  if (it != classes_.end()) {
    classes_.erase(it);
    markChanged();
  }
}

bool WWidget::hasStyleClass(const std::string& cls) const {
  return std::find(classes_.begin(), classes_.end(), cls) != classes_.end();
}

std::string WWidget::styleClass() const {
  std::string s;
  for (auto& c : classes_) s += (s.empty() ? "" : " ") + c;
  return s;
}

void WWidget::setToolTip(const WString& tip) {
  toolTip_ = tip;
  markChanged();
}

void WWidget::resize(const std::string& width, const std::string& height) {
  width_ = width;
  height_ = height;
  markChanged();
}

void WWidget::setMargin(const std::string& css) {
  margin_ = css;
  markChanged();
}

// Replaces the value in place, so a name occurs once and keeps its first position. Names are not
// filtered here but in renderProps(), and attributeValue() also returns those that are left out
// there.
void WWidget::setAttributeValue(const std::string& name, const WString& value) {
  for (auto& a : attributes_)
    if (a.first == name) {
      a.second = value;
      markChanged();
      return;
    }
  attributes_.emplace_back(name, value);
  markChanged();
}

WString WWidget::attributeValue(const std::string& name) const {
  for (auto& a : attributes_)
    if (a.first == name) return a.second;
  return WString();
}

std::string WWidget::jsRef() const { return "Wt.el(" + jsStringLiteral(id()) + ")"; }

// Without an application the script is dropped, not kept for later, so setFocus() has no effect on
// an unattached widget.
void WWidget::doJavaScript(const std::string& js) {
  if (app_) app_->doJavaScript(js);
}

// Optional keys are left out when there is nothing to say: a visible widget has no "hid" at all.
// "dis" comes from isEnabled() and so covers the ancestors as well.
void WWidget::renderProps(Json& out) const {
  out["k"] = kind();
  out["id"] = id();
  if (hidden_) out["hid"] = true;
  if (!isEnabled()) out["dis"] = true;
  if (!classes_.empty()) out["cls"] = styleClass();
  std::string tip = toolTip_.toUTF8();
  if (!tip.empty()) out["tip"] = tip;
  if (!width_.empty()) out["w"] = width_;
  if (!height_.empty()) out["h"] = height_;
  if (!margin_.empty()) out["m"] = margin_;
  for (auto& a : attributes_) {
    const std::string& n = a.first;
    // This name turns into a flag. Its value is not passed on, and the continue keeps it out of
    // the general handling below.
    if (n == "oncontextmenu") {
      out["noctx"] = true;
      continue;
    }
    bool plain = !n.empty() && n.size() < 64 && n.compare(0, 2, "on") != 0 && n != "style" && n != "id" &&
                 n != "class" && n != "href" && n != "src";
    // The cast matters where char is signed: a byte above 127 would reach isalnum() as a negative
    // number, for which its behaviour is undefined.
    for (char c : n)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) plain = false;
    if (plain) out["attr"][n] = a.second.toUTF8();
  }
  // These flags show the signals as they are at this moment, so a slot connected later appears
  // only when the properties are rendered again.
  if (clicked_.isConnected()) out["onclick"] = true;
  if (doubleClicked_.isConnected()) out["ondbl"] = true;
  if (contextMenu_.isConnected()) out["onctx"] = true;
  if (mouseWentDown_.isConnected()) out["ondown"] = true;
  if (mouseWentUp_.isConnected()) out["onup"] = true;
}

namespace {
// A missing or non-integer field keeps the default of WMouseEvent instead of failing the event.
// Only the low four bits of the modifiers are kept: 21 becomes 5.
WMouseEvent mouseOf(const Json& v) {
  WMouseEvent e;
  if (v.is_object()) {
    if (v.contains("x") && v["x"].is_number_integer()) e.x = v["x"].get<int>();
    if (v.contains("y") && v["y"].is_number_integer()) e.y = v["y"].get<int>();
    if (v.contains("b") && v["b"].is_number_integer()) e.button = v["b"].get<int>();
    if (v.contains("m") && v["m"].is_number_integer()) e.modifiers = v["m"].get<int>() & 0xF;
  }
  return e;
}
bool mouseValue(const Json& v) { return v.is_null() || v.is_object(); }
}  // namespace

// With apply false this only answers whether the event is acceptable and must change nothing,
// since dispatchEvent() asks first and stores field values in between. A known signal with no slot
// connected is still accepted. Overrides have to keep to the same two-step contract.
bool WWidget::handleEvent(const std::string& signal, const Json& value, bool apply) {
  Signal<WMouseEvent>* s = nullptr;
  if (signal == "click") s = &clicked_;
  else if (signal == "dblclick") s = &doubleClicked_;
  else if (signal == "ctx") s = &contextMenu_;
  else if (signal == "mdown") s = &mouseWentDown_;
  else if (signal == "mup") s = &mouseWentUp_;
  if (!s || !mouseValue(value)) return false;
  if (apply) s->emit(mouseOf(value));
  return true;
}

void WWidget::insertRenderChild(int index, WWidget* w) {
  // An index out of range means append: with three kids, both -1 and 9 become 3. The caller must
  // have taken w out of its former render parent, as insertWidget() does, or it would be listed in
  // two places.
  if (index < 0 || index > static_cast<int>(kids_.size())) index = static_cast<int>(kids_.size());
  kids_.insert(kids_.begin() + index, w);
  w->renderParent_ = this;
  // Brings in the whole subtree of w, and does so before kidsChanged() reports the new list, so
  // the application knows the widgets by then.
  if (app_ && w->app_ != app_) w->attachToApp(app_);
  if (app_) app_->kidsChanged(this);
}

void WWidget::removeRenderChild(WWidget* w) {
  auto it = std::find(kids_.begin(), kids_.end(), w);
  if (it == kids_.end()) return;
  kids_.erase(it);
  // Unlinks without deleting. The link is cleared before the application hears of it, and w keeps
  // its app_, so putting it back under the same application needs no new attach.
  w->renderParent_ = nullptr;
  if (app_) {
    app_->kidsChanged(this);
    app_->detached(w);
  }
}

// ---------------------------------------------------------------- WContainerWidget

WContainerWidget::WContainerWidget(WContainerWidget* parent) : WWidget(parent) {}

void WContainerWidget::addWidget(WWidget* w) { insertWidget(count(), w); }

void WContainerWidget::insertWidget(int index, WWidget* w) {
  if (!w || w == this) return;
  // A widget that is already here stays where it is, so this call cannot be used to reorder
  // children.
  if (w->parentWidget() == this) return;
  if (w->parentWidget()) w->parentWidget()->removeRenderChild(w);
  // Ownership moves before the widget is shown here; ~WWidget() and clear() go by this parent when
  // deciding what to delete.
  w->setParent(this);
  insertRenderChild(index, w);
}

void WContainerWidget::removeWidget(WWidget* w) {
  if (!w || w->parentWidget() != this) return;
  removeRenderChild(w);
  removeChild(w);
}

void WContainerWidget::clear() {
  // Works on a copy, because both branches end in removeRenderChild(), which erases from the live
  // list. Widgets shown here but owned by another object are unlinked and survive.
  std::vector<WWidget*> k = renderChildren();
  for (WWidget* w : k) {
    if (w->parent() == this) delete w;
    else removeRenderChild(w);
  }
}

WWidget* WContainerWidget::widget(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return renderChildren()[index];
}

int WContainerWidget::indexOf(WWidget* w) const {
  auto& k = renderChildren();
  auto it = std::find(k.begin(), k.end(), w);
  return it == k.end() ? -1 : static_cast<int>(it - k.begin());
}

// flowSet_ tells a chosen direction from the initial one; renderProps() writes "row" only when a
// direction was set and it is horizontal.
void WContainerWidget::setFlow(Orientation o) {
  flow_ = o;
  flowSet_ = true;
  markChanged();
}

WContainerWidget::~WContainerWidget() {
  // Runs ahead of ~WWidget(), so the layout goes while the children still exist.
  delete layout_;
  layout_ = nullptr;
}

void WContainerWidget::setLayout(WLayout* layout) {
  // Setting the same layout again must stop here, or the next line would delete the object that is
  // about to be used.
  if (layout_ == layout) return;
  delete layout_;
  layout_ = layout;
  if (layout_) {
    layout_->container_ = this;
    // Widgets given to the layout before it had a container wait in pending_; here they become
    // children of this container. The list is then emptied so they are not added twice. The
    // container owns the layout from now on.
    for (WWidget* w : layout_->pending_) addWidget(w);
    layout_->pending_.clear();
  }
  markChanged();
}

void WContainerWidget::setOverflow(const std::string& css) {
  overflow_ = css;
  markChanged();
}

void WContainerWidget::renderProps(Json& out) const {
  WWidget::renderProps(out);
  if (flowSet_ && flow_ == Horizontal) out["row"] = true;
  if (!overflow_.empty()) out["ovf"] = overflow_;
  if (layout_) layout_->renderLayout(out["lay"]);
}

// ---------------------------------------------------------------- WText, WImage, WAnchor

WText::WText(WContainerWidget* parent) : WWidget(parent) {}
WText::WText(const WString& text, WContainerWidget* parent) : WWidget(parent), text_(text) {}
WText::WText(const WString& text, TextFormat format, WContainerWidget* parent)
    : WWidget(parent), text_(text), format_(format) {}

void WText::setText(const WString& text) {
  text_ = text;
  markChanged();
}

void WText::setTextFormat(TextFormat f) {
  format_ = f;
  markChanged();
}

void WText::renderProps(Json& out) const {
  WWidget::renderProps(out);
  // Plain text travels under "t" and is not altered. Every other format passes through
  // sanitizeXhtml() and travels under "x". text_ itself keeps what the caller set, so the format
  // can be switched back and forth without loss.
  if (format_ == PlainText) out["t"] = text_.toUTF8();
  else out["x"] = internal::sanitizeXhtml(text_.toUTF8());
}

WImage::WImage(const std::string& url, WContainerWidget* parent) : WWidget(parent), url_(url) {}
WImage::WImage(const std::string& url, const WString& alt, WContainerWidget* parent)
    : WWidget(parent), url_(url), alt_(alt) {}

void WImage::setImageRef(const std::string& url) {
  url_ = url;
  markChanged();
}

void WImage::renderProps(Json& out) const {
  WWidget::renderProps(out);
  // The address is filtered on the way out; url_ keeps the string as it was given.
  out["src"] = internal::safeUrl(url_);
  out["alt"] = alt_.toUTF8();
}

WAnchor::WAnchor(const std::string& url, const WString& text, WContainerWidget* parent)
    : WWidget(parent), url_(url), text_(text) {}

void WAnchor::setRefInternalPath(const std::string& path) {
  internalPath_ = path;
  markChanged();
}

void WAnchor::setText(const WString& text) {
  text_ = text;
  markChanged();
}

void WAnchor::renderProps(Json& out) const {
  WWidget::renderProps(out);
  out["t"] = text_.toUTF8();
  // An internal path wins over url_, and its href needs the application to build the bookmark
  // address. Without an application only "ip" is written.
  if (!internalPath_.empty()) {
    out["ip"] = internalPath_;
    if (app()) out["href"] = app()->bookmarkUrl(internalPath_);
  } else {
    out["href"] = internal::safeUrl(url_);
  }
  if (newWindow_) out["blank"] = true;
  // Written even when no slot is connected, since a click on an internal path has work to do in
  // handleEvent() regardless of slots.
  out["onclick"] = true;
}

bool WAnchor::handleEvent(const std::string& signal, const Json& value, bool apply) {
  if (signal == "click" && !internalPath_.empty() && mouseValue(value)) {
    if (apply) {
      // The path changes before clicked_ is emitted, so slots already find the application at the
      // new path.
      if (app()) app()->setInternalPath(internalPath_, true);
      clicked_.emit(mouseOf(value));
    }
    return true;
  }
  return WWidget::handleEvent(signal, value, apply);
}

// ---------------------------------------------------------------- WPushButton

WPushButton::WPushButton(WContainerWidget* parent) : WWidget(parent) {}
WPushButton::WPushButton(const WString& text, WContainerWidget* parent)
    : WWidget(parent), text_(text) {}

void WPushButton::setText(const WString& text) {
  text_ = text;
  markChanged();
}

void WPushButton::setIcon(const std::string& url) {
  icon_ = url;
  markChanged();
}

void WPushButton::renderProps(Json& out) const {
  WWidget::renderProps(out);
  out["t"] = text_.toUTF8();
  if (!icon_.empty()) out["icon"] = internal::safeUrl(icon_);
  out["onclick"] = true;
}

// ---------------------------------------------------------------- form widgets

WFormWidget::WFormWidget(WContainerWidget* parent) : WWidget(parent) {}
WFormWidget::~WFormWidget() = default;

void WFormWidget::setReadOnly(bool ro) {
  readOnly_ = ro;
  markChanged();
}

void WFormWidget::setValidator(WValidator* v) {
  validator_ = v;
  // Takes ownership only of a validator that has no parent, so one validator can serve several
  // fields and stays with its first owner. Null removes the check.
  if (v && !v->parent()) v->setParent(this);
  markChanged();
}

void WFormWidget::setFocus() { doJavaScript(jsRef() + ".focus();"); }

void WFormWidget::renderProps(Json& out) const {
  WWidget::renderProps(out);
  if (readOnly_) out["ro"] = true;
  // Anything other than Valid counts, so an empty value is marked too if the validator does not
  // return Valid for it.
  if (validator_ && validator_->validate(valueText()) != WValidator::Valid) out["inv"] = true;
  if (changed_.isConnected()) out["onchange"] = true;
  if (blurred_.isConnected()) out["onblur"] = true;
}

bool WFormWidget::handleEvent(const std::string& signal, const Json& value, bool apply) {
  EventSignal* s = nullptr;
  if (signal == "change") s = &changed_;
  else if (signal == "enter") s = &enterPressed_;
  else if (signal == "escape") s = &escapePressed_;
  else if (signal == "blur") s = &blurred_;
  if (!s) return WWidget::handleEvent(signal, value, apply);
  // These signals carry no data of their own; a changed text arrives separately as a field value.
  // A non-null value is therefore refused, not ignored.
  if (!value.is_null()) return false;
  if (apply) s->emit();
  return true;
}

WLineEdit::WLineEdit(WContainerWidget* parent) : WFormWidget(parent) {}
WLineEdit::WLineEdit(const WString& content, WContainerWidget* parent)
    : WFormWidget(parent), text_(content.toUTF8()) {}

void WLineEdit::setText(const WString& text) {
  text_ = text.toUTF8();
  markChanged();
}

void WLineEdit::setEchoMode(EchoMode m) {
  echo_ = m;
  markChanged();
}

void WLineEdit::setMaxLength(int n) {
  maxLength_ = n;
  markChanged();
}

void WLineEdit::setEmptyText(const WString& placeholder) {
  placeholder_ = placeholder;
  markChanged();
}

int WLineEdit::validate() const {
  // A field without a validator counts as valid.
  return validator_ ? validator_->validate(text_) : WValidator::Valid;
}

void WLineEdit::renderProps(Json& out) const {
  WFormWidget::renderProps(out);
  out["v"] = text_;
  if (echo_ == Password) out["pw"] = true;
  if (maxLength_ > 0) out["max"] = maxLength_;
  std::string ph = placeholder_.toUTF8();
  if (!ph.empty()) out["ph"] = ph;
}

bool WLineEdit::acceptsField(const Json& value) const {
  if (readOnly_ || !value.is_string()) return false;
  // The limit is counted in characters but size() in bytes, and UTF-8 needs up to four bytes for
  // one character. A limit of 10 thus lets through up to 40 bytes, so this is a coarse bound. Zero
  // or less means no limit.
  if (maxLength_ > 0 && value.get_ref<const std::string&>().size() > static_cast<size_t>(maxLength_) * 4)
    return false;
  return true;
}

// Needs a value that passed acceptsField(), since get() throws on another JSON type.
void WLineEdit::setFieldFromClient(const Json& value) {
  text_ = value.get<std::string>();
  // The browser has the text already; only the validator's mark may change.
  if (validator_) markChanged();
}

WTextArea::WTextArea(WContainerWidget* parent) : WLineEdit(parent) {}
WTextArea::WTextArea(const WString& content, WContainerWidget* parent) : WLineEdit(content, parent) {}

void WTextArea::setRows(int rows) {
  rows_ = rows;
  markChanged();
}

void WTextArea::renderProps(Json& out) const {
  WLineEdit::renderProps(out);
  out["rows"] = rows_;
}

WCheckBox::WCheckBox(WContainerWidget* parent) : WFormWidget(parent) {}
WCheckBox::WCheckBox(const WString& text, WContainerWidget* parent) : WFormWidget(parent), text_(text) {}

void WCheckBox::setChecked(bool c) {
  state_ = c;
  markChanged();
}

void WCheckBox::setText(const WString& t) {
  text_ = t;
  markChanged();
}

void WCheckBox::renderProps(Json& out) const {
  WFormWidget::renderProps(out);
  out["v"] = state_;
  out["t"] = text_.toUTF8();
  out["onchange"] = true;
}

bool WCheckBox::acceptsField(const Json& value) const { return !readOnly_ && value.is_boolean(); }

// No markChanged() here, as the browser already shows the state it reported. setChecked() does
// mark the widget, because there the change starts on the server.
void WCheckBox::setFieldFromClient(const Json& value) { state_ = value.get<bool>(); }

bool WCheckBox::handleEvent(const std::string& signal, const Json& value, bool apply) {
  if (signal == "change") {
    if (!value.is_null() || readOnly_) return false;
    if (apply) {
      // dispatchEvent() stores the field values before the applying call, so state_ is already the
      // new state here. The specific signal comes first, then the general changed_.
      if (state_) checked_.emit();
      else unChecked_.emit();
      changed_.emit();
    }
    return true;
  }
  return WFormWidget::handleEvent(signal, value, apply);
}

WComboBox::WComboBox(WContainerWidget* parent) : WFormWidget(parent) {}

void WComboBox::addItem(const WString& text) { insertItem(count(), text); }

void WComboBox::insertItem(int index, const WString& text) {
  // Clamps to the valid range: in a list of three, -5 becomes 0 and 8 becomes 3.
  index = std::max(0, std::min(index, count()));
  items_.insert(items_.begin() + index, text);
  // The first item added becomes the current one. Otherwise the selection stays on the same item:
  // with current_ 1, inserting at 0 moves it to 2, while inserting at 2 leaves it.
  if (current_ < 0) current_ = 0;
  else if (index <= current_ && count() > 1) ++current_;
  markChanged();
}

void WComboBox::removeItem(int index) {
  if (index < 0 || index >= count()) return;
  items_.erase(items_.begin() + index);
  // With three items and current_ 2, removing 0 or 2 gives 1. With current_ 0, removing 0 keeps 0,
  // which is now the following item. Only an empty list has -1.
  if (items_.empty()) current_ = -1;
  else if (index < current_ || current_ >= count()) current_ = std::max(0, current_ - 1);
  markChanged();
}

void WComboBox::clear() {
  items_.clear();
  current_ = -1;
  markChanged();
}

WString WComboBox::itemText(int index) const {
  if (index < 0 || index >= count()) return WString();
  return items_[index];
}

void WComboBox::setItemText(int index, const WString& text) {
  if (index < 0 || index >= count()) return;
  items_[index] = text;
  markChanged();
}

void WComboBox::setCurrentIndex(int index) {
  // With three items, 7 becomes 2 and -4 becomes 0. While there are items the selection cannot be
  // cleared; -1 results only for an empty list.
  int n = std::min(index, count() - 1);
  if (n < 0) n = items_.empty() ? -1 : 0;
  if (n != current_) {
    current_ = n;
    markChanged();
  }
}

WString WComboBox::currentText() const { return itemText(current_); }

int WComboBox::findText(const WString& text, int flags) const {
  std::string want = text.toUTF8();
  for (int i = 0; i < count(); ++i)
    if (matchText(items_[i].toUTF8(), want, flags)) return i;
  return -1;
}

void WComboBox::renderProps(Json& out) const {
  WFormWidget::renderProps(out);
  Json items = Json::array();
  for (auto& i : items_) items.push_back(i.toUTF8());
  out["items"] = items;
  out["v"] = current_;
  out["onchange"] = true;
}

bool WComboBox::acceptsField(const Json& value) const {
  if (readOnly_ || !value.is_number_integer()) return false;
  // Read as long long so that a large number is not cut down to a valid index. An unsigned value
  // beyond the signed range turns negative and is refused as well. The int conversion in
  // setFieldFromClient() relies on this check.
  long long v = value.get<long long>();
  return v >= 0 && v < count();
}

void WComboBox::setFieldFromClient(const Json& value) { current_ = value.get<int>(); }

bool WComboBox::handleEvent(const std::string& signal, const Json& value, bool apply) {
  if (signal == "change") {
    // During the checking call current_ is still the old index, because field values are stored
    // only afterwards. An empty box has -1 and is refused.
    if (!value.is_null() || readOnly_ || current_ < 0) return false;
    if (apply) {
      activated_.emit(current_);
      sactivated_.emit(currentText());
      changed_.emit();
    }
    return true;
  }
  return WFormWidget::handleEvent(signal, value, apply);
}

// ---------------------------------------------------------------- text matching

namespace {
// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters are all above 127 and pass
// through whole, so accented letters still compare with their case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

bool matchText(const std::string& candidate, const std::string& wanted, int flags) {
  int type = flags & MatchTypeMask;
  bool cs = (flags & MatchCaseSensitive) != 0;
  // This type ignores the case flag; MatchStringExactly is the variant that honours it.
  if (type == MatchExactly) return candidate == wanted;
  std::string c = cs ? candidate : lower(candidate);
  std::string w = cs ? wanted : lower(wanted);
  switch (type) {
    case MatchStringExactly:
      return c == w;
    case MatchStartsWith:
      // A candidate shorter than w compares unequal, so no length check is needed. An empty w
      // matches everything.
      return c.compare(0, w.size(), w) == 0;
    case MatchEndsWith:
      return c.size() >= w.size() && c.compare(c.size() - w.size(), w.size(), w) == 0;
    case MatchRegExp:
    case MatchWildCard: {
      // Starts from the original string, not the lowered one: lowering would turn \D into \d and
      // reverse its meaning. Case is left to the icase flag instead.
      std::string pattern = wanted;
      if (type == MatchWildCard) {
        pattern.clear();
        // Translates the wildcard into a regular expression, escaping characters that are special
        // there: "*.txt" becomes ".*\.txt".
        for (char ch : wanted) {
          if (ch == '*') pattern += ".*";
          else if (ch == '?') pattern += ".";
          else if (std::string("\\^$.|+()[]{}").find(ch) != std::string::npos) pattern += std::string("\\") + ch;
          else pattern += ch;
        }
      }
      try {
        boost::regex re(pattern, cs ? boost::regex::perl : (boost::regex::perl | boost::regex::icase));
        // The whole candidate has to match: the wildcard "b?d" accepts "bad" but not "bald". A
        // malformed pattern, or a match that Boost gives up as too complex, throws and counts as
        // no match.
        return boost::regex_match(candidate, re);
      } catch (const std::exception&) {
        return false;
      }
    }
    default:
      return false;
  }
}

}  // namespace Wt
