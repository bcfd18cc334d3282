// Widgets of the server-driven UI. The tree lives in the server; the browser's renderer
// mirrors it from snapshots and updates and sends the user's events back.
#pragma once
#include <Wt/WObject.h>

#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

namespace Wt {

class WLayout;
using Json = nlohmann::json;

// Position of a mouse event, relative to the page.
struct WMouseEvent {
  int x = 0, y = 0;
  int button = 0;  // 0 left, 2 right
  int modifiers = 0;  // KeyboardModifier bits held during the event
};

enum KeyboardModifier { NoModifier = 0, ShiftModifier = 0x1, ControlModifier = 0x2, AltModifier = 0x4, MetaModifier = 0x8 };

class WWidget : public WObject {
 public:
  explicit WWidget(WContainerWidget* parent = nullptr);
  ~WWidget() override;

  // The renderer's element kind ("container", "text", "button", ...).
  virtual const char* kind() const = 0;

  WWidget* parentWidget() const { return renderParent_; }
  WApplication* app() const;

  virtual void setHidden(bool hidden);
  bool isHidden() const { return hidden_; }
  void show() { setHidden(false); }
  void hide() { setHidden(true); }
  // Shown itself and every ancestor shown, inside the session's page.
  bool isVisible() const;

  // Disabling cascades: a widget is enabled only when it and all its ancestors are.
  virtual void setDisabled(bool disabled);
  void enable() { setDisabled(false); }
  void disable() { setDisabled(true); }
  bool isDisabled() const { return disabled_; }
  bool isEnabled() const;

  void setStyleClass(const std::string& cls);
  void addStyleClass(const std::string& cls);
  void removeStyleClass(const std::string& cls);
  bool hasStyleClass(const std::string& cls) const;
  std::string styleClass() const;
  void setToolTip(const WString& tip);
  // CSS lengths such as "200px" or "50%"; empty leaves the size to the page.
  void resize(const std::string& width, const std::string& height);
  void setMargin(const std::string& css);
  // An attribute of the widget's element. Script handlers are not taken as code: an
  // "oncontextmenu" attribute keeps the browser's own context menu from opening, other
  // "on..." names are ignored; "style", "id" and "class" belong to the layer.
  void setAttributeValue(const std::string& name, const WString& value);
  WString attributeValue(const std::string& name) const;

  // A script expression for this widget's element in the browser.
  std::string jsRef() const;
  void doJavaScript(const std::string& js);

  // Emitted on a click, a double click or a right click (a context menu) in the browser.
  Signal<WMouseEvent>& clicked() { return clicked_; }
  Signal<WMouseEvent> clicked_;
  Signal<WMouseEvent>& doubleClicked() { return doubleClicked_; }
  Signal<WMouseEvent> doubleClicked_;
  Signal<WMouseEvent>& contextMenu() { return contextMenu_; }
  Signal<WMouseEvent> contextMenu_;
  // A mouse button pressed or released over the widget.
  Signal<WMouseEvent>& mouseWentDown() { return mouseWentDown_; }
  Signal<WMouseEvent> mouseWentDown_;
  Signal<WMouseEvent>& mouseWentUp() { return mouseWentUp_; }
  Signal<WMouseEvent> mouseWentUp_;

  // --- the layer's own use ---
  const std::vector<WWidget*>& renderChildren() const { return kids_; }
  // Properties of this widget for the renderer (children aside).
  virtual void renderProps(Json& out) const;
  // Checks (apply false) or carries out (apply true) one event of the browser: true when
  // the widget has that signal and takes that value. Checks change nothing.
  virtual bool handleEvent(const std::string& signal, const Json& value, bool apply);
  // Field values the browser reports with an event (text of an input, state of a box).
  virtual bool acceptsField(const Json& value) const { return false; }
  virtual void setFieldFromClient(const Json& value) {}
  // True for dialogs and menus: shown over the page, outside their owner's element.
  virtual bool isOverlay() const { return false; }
  virtual bool isModal() const { return false; }
  // Brings derived state up to date before the widget is rendered (after
  // WApplication::scheduleRender).
  virtual void prepareRender() {}
  // Called when a new locale must re-render the texts of the widget.
  void refreshTexts();
  bool sent_ = false;  // the browser has this widget's element

  void markChanged();  // properties to send again
  void insertRenderChild(int index, WWidget* w);
  void removeRenderChild(WWidget* w);
  void attachToApp(WApplication* a);

 private:
  friend class WApplication;
  WApplication* app_ = nullptr;
  WWidget* renderParent_ = nullptr;
  std::vector<WWidget*> kids_;
  bool hidden_ = false;
  bool disabled_ = false;
  std::vector<std::string> classes_;
  WString toolTip_;
  std::string width_, height_, margin_;
  std::vector<std::pair<std::string, WString>> attributes_;
};

// A block holding other widgets in order.
class WContainerWidget : public WWidget {
 public:
  explicit WContainerWidget(WContainerWidget* parent = nullptr);
  const char* kind() const override { return "container"; }
  void addWidget(WWidget* w);
  void insertWidget(int index, WWidget* w);
  // Takes the widget out of this container; the caller then owns it.
  void removeWidget(WWidget* w);
  // Deletes every child widget.
  void clear();
  int count() const { return static_cast<int>(renderChildren().size()); }
  WWidget* widget(int index) const;
  int indexOf(WWidget* w) const;
  // Children side by side (Horizontal) or stacked (Vertical, the default).
  void setFlow(Orientation o);
  // Arranges the children by a layout, which the container then owns.
  void setLayout(WLayout* layout);
  WLayout* layout() const { return layout_; }
  void setOverflow(const std::string& css);  // "auto", "hidden", ...
  ~WContainerWidget() override;
  void renderProps(Json& out) const override;

 private:
  WLayout* layout_ = nullptr;
  std::string overflow_;
  Orientation flow_ = Vertical;
  bool flowSet_ = false;
};

// A text: plain text is shown literally; XHTML passes a server-side whitelist of tags.
class WText : public WWidget {
 public:
  explicit WText(WContainerWidget* parent = nullptr);
  WText(const WString& text, WContainerWidget* parent = nullptr);
  WText(const WString& text, TextFormat format, WContainerWidget* parent = nullptr);
  const char* kind() const override { return "text"; }
  void setText(const WString& text);
  const WString& text() const { return text_; }
  void setTextFormat(TextFormat f);
  TextFormat textFormat() const { return format_; }
  void renderProps(Json& out) const override;

 private:
  WString text_;
  TextFormat format_ = XHTMLText;
};

class WImage : public WWidget {
 public:
  WImage(const std::string& url, WContainerWidget* parent = nullptr);
  WImage(const std::string& url, const WString& alt, WContainerWidget* parent = nullptr);
  const char* kind() const override { return "image"; }
  void setImageRef(const std::string& url);
  const std::string& imageRef() const { return url_; }
  void renderProps(Json& out) const override;

 private:
  std::string url_;
  WString alt_;
};

// A link: to an outside URL, or to an internal path of the session.
class WAnchor : public WWidget {
 public:
  WAnchor(const std::string& url, const WString& text, WContainerWidget* parent = nullptr);
  const char* kind() const override { return "anchor"; }
  void setRefInternalPath(const std::string& path);
  void setTarget(bool newWindow) { newWindow_ = newWindow; markChanged(); }
  void setText(const WString& text);
  void renderProps(Json& out) const override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;

 private:
  std::string url_;
  std::string internalPath_;
  WString text_;
  bool newWindow_ = false;
};

class WPushButton : public WWidget {
 public:
  explicit WPushButton(WContainerWidget* parent = nullptr);
  WPushButton(const WString& text, WContainerWidget* parent = nullptr);
  const char* kind() const override { return "button"; }
  void setText(const WString& text);
  const WString& text() const { return text_; }
  void setIcon(const std::string& url);
  void renderProps(Json& out) const override;

 private:
  WString text_;
  std::string icon_;
};

// A form field: its value comes back from the browser with every event.
class WFormWidget : public WWidget {
 public:
  explicit WFormWidget(WContainerWidget* parent = nullptr);
  ~WFormWidget() override;
  // Fired by the user's change of the value; code changes fire nothing.
  EventSignal& changed() { return changed_; }
  EventSignal changed_;
  EventSignal& enterPressed() { return enterPressed_; }
  EventSignal enterPressed_;
  EventSignal& escapePressed() { return escapePressed_; }
  EventSignal escapePressed_;
  // The field lost the keyboard focus.
  EventSignal& blurred() { return blurred_; }
  EventSignal blurred_;
  void setReadOnly(bool ro);
  bool isReadOnly() const { return readOnly_; }
  // The validator only marks the field (a style class and a tool tip); it blocks nothing.
  void setValidator(WValidator* v);
  WValidator* validator() const { return validator_; }
  void setFocus();
  void renderProps(Json& out) const override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;

 protected:
  virtual std::string valueText() const { return std::string(); }
  bool readOnly_ = false;
  WValidator* validator_ = nullptr;
};

class WLineEdit : public WFormWidget {
 public:
  enum EchoMode { Normal, Password };
  explicit WLineEdit(WContainerWidget* parent = nullptr);
  WLineEdit(const WString& content, WContainerWidget* parent = nullptr);
  const char* kind() const override { return "lineedit"; }
  void setText(const WString& text);
  WString text() const { return WString(text_); }
  void setEchoMode(EchoMode m);
  EchoMode echoMode() const { return echo_; }
  void setMaxLength(int n);
  void setEmptyText(const WString& placeholder);
  void renderProps(Json& out) const override;
  bool acceptsField(const Json& value) const override;
  void setFieldFromClient(const Json& value) override;
  // Result of the validator (Valid without one).
  int validate() const;

 protected:
  std::string valueText() const override { return text_; }
  std::string text_;
  EchoMode echo_ = Normal;
  int maxLength_ = 0;
  WString placeholder_;
};

class WTextArea : public WLineEdit {
 public:
  explicit WTextArea(WContainerWidget* parent = nullptr);
  WTextArea(const WString& content, WContainerWidget* parent = nullptr);
  const char* kind() const override { return "textarea"; }
  void setRows(int rows);
  void renderProps(Json& out) const override;

 private:
  int rows_ = 4;
};

class WCheckBox : public WFormWidget {
 public:
  explicit WCheckBox(WContainerWidget* parent = nullptr);
  WCheckBox(const WString& text, WContainerWidget* parent = nullptr);
  const char* kind() const override { return "checkbox"; }
  bool isChecked() const { return state_; }
  void setChecked(bool c);
  void setText(const WString& t);
  EventSignal& checked() { return checked_; }
  EventSignal checked_;
  EventSignal& unChecked() { return unChecked_; }
  EventSignal unChecked_;
  void renderProps(Json& out) const override;
  bool acceptsField(const Json& value) const override;
  void setFieldFromClient(const Json& value) override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;

 private:
  bool state_ = false;
  WString text_;
};

class WComboBox : public WFormWidget {
 public:
  explicit WComboBox(WContainerWidget* parent = nullptr);
  const char* kind() const override { return "combobox"; }
  void addItem(const WString& text);
  void insertItem(int index, const WString& text);
  void removeItem(int index);
  void clear();
  int count() const { return static_cast<int>(items_.size()); }
  WString itemText(int index) const;
  void setItemText(int index, const WString& text);
  int currentIndex() const { return current_; }
  // Out-of-range indexes are clamped into the list (-1 only when it is empty).
  void setCurrentIndex(int index);
  WString currentText() const;
  // Index of the first item whose text matches (MatchStringExactly ignores case unless
  // MatchCaseSensitive is given), or -1.
  int findText(const WString& text, int flags = MatchExactly | MatchCaseSensitive) const;
  Signal<int>& activated() { return activated_; }
  Signal<int> activated_;
  Signal<WString>& sactivated() { return sactivated_; }
  Signal<WString> sactivated_;
  void renderProps(Json& out) const override;
  bool acceptsField(const Json& value) const override;
  void setFieldFromClient(const Json& value) override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;

 private:
  std::vector<WString> items_;
  int current_ = -1;
};

// Every widget takes mouse events here.
using WInteractWidget = WWidget;

// Case-insensitive (unless MatchCaseSensitive) whole-text comparison of UI texts.
bool matchText(const std::string& candidate, const std::string& wanted, int flags);

}  // namespace Wt
