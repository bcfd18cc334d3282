// The wizard's HTML kit: an element tree parsed from our own pages (XML syntax), selector
// queries, element state and the widgets the pages use, with behaviour events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace htmlayout {

// State bits of an element.
constexpr uint32_t STATE_CHECKED = 0x40;
constexpr uint32_t STATE_DISABLED = 0x80;

// Behaviour event codes.
constexpr int BUTTON_CLICK = 0;
constexpr int BUTTON_STATE_CHANGED = 2;
constexpr int EDIT_VALUE_CHANGED = 4;
constexpr int MENU_ITEM_CLICK = 11;
constexpr int HYPERLINK_CLICK = 128;

// Why an event happened: by the user, or raised by the program itself.
constexpr int BY_USER = 0;
constexpr int SYNTHESIZED = 2;

// The kit's diagnostics (a fragment that does not parse, a refused load); default: stderr.
using LogSink = std::function<void(const std::string&)>;
void SetLogSink(LogSink sink);
void Log(const std::string& line);

class Document;

enum class WidgetKind { None, Button, CheckBox, Radio, Edit, Password, Selector, Hyperlink };

class Element {
 public:
  bool IsText() const { return is_text_; }
  const std::string& Tag() const { return tag_; }
  Element* Parent() const { return parent_; }
  Document* Owner() const { return doc_; }
  const std::vector<std::unique_ptr<Element>>& Children() const { return children_; }
  std::vector<Element*> ElementChildren() const;

  std::optional<std::string> Attribute(const std::string& name) const;
  std::string AttributeOr(const std::string& name, const std::string& fallback = "") const;
  void SetAttribute(const std::string& name, const std::string& value);
  void RemoveAttribute(const std::string& name);
  const std::vector<std::pair<std::string, std::string>>& Attributes() const { return attrs_; }
  std::string Id() const { return AttributeOr("id"); }
  bool HasClass(const std::string& name) const;
  void AddClass(const std::string& name);
  void RemoveClass(const std::string& name);

  // Inner text: the text of every descendant in order. SetText replaces the children.
  std::string Text() const;
  void SetText(const std::string& text);
  std::string InnerHtml() const;
  std::string OuterHtml() const;
  // A fragment that does not parse is set as text, with a log line. Returns whether it parsed.
  bool SetInnerHtml(const std::string& fragment);

  Element* AppendElement(const std::string& tag);
  void RemoveChildren();
  void Detach();  // removes this element from its parent (destroys it)

  // The inline style: "visibility" and the like.
  std::optional<std::string> StyleAttribute(const std::string& name) const;
  void SetStyleAttribute(const std::string& name, const std::string& value);

  uint32_t State() const { return state_; }
  // Program-made state change (no event is dispatched; the style sheet's rules run).
  void SetState(uint32_t set_bits, uint32_t clear_bits);
  bool IsChecked() const { return (state_ & STATE_CHECKED) != 0; }
  bool IsEnabled() const;  // neither it nor an ancestor disabled
  bool IsShown() const;    // neither it nor an ancestor hidden or collapsed

  WidgetKind Kind() const;
  // Widget value: an edit's text, a selector's chosen "value", a check box's "yes"/"no".
  std::string Value() const;
  void SetValue(const std::string& value);  // program-made

  std::vector<Element*> Select(const std::string& selector);
  Element* SelectFirst(const std::string& selector);
  uint64_t Uid() const { return uid_; }

 private:
  friend class Document;
  friend struct TreeBuilder;
  Element(Document* doc, std::string tag, bool is_text);
  void AdoptChildren(std::vector<std::unique_ptr<Element>> nodes);
  void Serialize(std::string& out, bool outer) const;

  Document* doc_;
  Element* parent_ = nullptr;
  std::string tag_;  // text of a text node
  bool is_text_;
  std::vector<std::pair<std::string, std::string>> attrs_;
  std::vector<std::unique_ptr<Element>> children_;
  uint32_t state_ = 0;
  std::string value_;  // edit text (never an attribute, so a password stays inside)
  uint64_t uid_;
};

struct BehaviorEvent {
  int cmd = 0;
  Element* target = nullptr;
  int reason = BY_USER;
};

// Gives the bytes of a URI ("01_start.html", "settings.css", "images/logo.png"); none when absent.
using LoadData = std::function<std::optional<std::string>(const std::string& uri)>;

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Loads a document from memory. Includes ("<include src=.../>") are read through the
  // load-data callback; one that is missing leaves nothing. False when the main text is not
  // well-formed.
  bool Load(const std::string& html, const std::string& base_url, LoadData loader);
  // Reads a URI through the callback; "http:" and "https:" are never loaded.
  std::optional<std::string> LoadResource(const std::string& uri) const;
  const std::string& BaseUrl() const { return base_url_; }

  Element* Root() const { return root_.get(); }
  Element* FindById(const std::string& id) const;
  Element* FindByUid(uint64_t uid) const;
  std::vector<Element*> Select(const std::string& selector) const;
  Element* SelectFirst(const std::string& selector) const;

  // Behaviour events go to this handler; events the program raised carry reason 2 and are
  // not dispatched.
  void SetEventHandler(std::function<void(const BehaviorEvent&)> handler) { handler_ = std::move(handler); }
  // Called after every change of the tree or an element's state (front ends redraw).
  void SetChangeListener(std::function<void()> listener) { on_change_ = std::move(listener); }

  // User actions on a widget: checked (exists, shown, enabled) by the caller's front end.
  // Returns false when the element takes no such action.
  bool UserClick(Element* e);
  bool UserSetValue(Element* e, const std::string& value);   // edit text
  bool UserChoose(Element* e, const std::string& value);     // selector button item
  bool UserSetChecked(Element* e, bool checked);

  // Raise an event as the program (reason 2): never dispatched.
  void RaiseSynthesized(int cmd, Element* target);

  void ApplyRules();  // the style sheet's master rules
  void Changed();
  uint64_t Revision() const { return revision_; }

 private:
  friend class Element;
  void Dispatch(const BehaviorEvent& ev);
  void ExpandIncludes(Element* at, int depth, int& budget);
  uint64_t NextUid() { return ++uid_counter_; }

  std::unique_ptr<Element> root_;
  std::string base_url_;
  LoadData loader_;
  std::function<void(const BehaviorEvent&)> handler_;
  std::function<void()> on_change_;
  uint64_t uid_counter_ = 0;
  uint64_t revision_ = 0;
  bool in_rules_ = false;
};

// Parses markup (XML syntax, HTML's named entities for the common ones such as "&rlm;") into
// nodes; throws ParseError when it is not well-formed. A fragment may hold several roots.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Text escaped for markup.
std::string EscapeHtml(const std::string& text);

}  // namespace htmlayout
