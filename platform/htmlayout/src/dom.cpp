// Elements, documents, widgets and their events.
#include <iostream>
#include <mutex>
#include <sstream>

#include "htmlayout/selector.h"
#include "internal.h"

namespace htmlayout {
namespace {

std::mutex g_log_mutex;
LogSink g_log_sink;

constexpr int kMaxIncludeDepth = 16;
constexpr int kMaxIncludes = 512;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::pair<std::string, std::string>> ParseStyle(const std::string& style) {
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream ss(style);
  std::string decl;
  while (std::getline(ss, decl, ';')) {
    size_t colon = decl.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Trim(decl.substr(0, colon)), value = Trim(decl.substr(colon + 1));
    if (!name.empty()) out.emplace_back(name, value);
  }
  return out;
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string w;
  while (ss >> w) out.push_back(w);
  return out;
}

void EscapeInto(std::string& out, const std::string& text, bool attr) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attr) {
          out += "&quot;";
          break;
        }
        out += c;
        break;
      case '\r': out += "&#13;"; break;
      case '\n':
      case '\t':
        if (attr) {
          out += c == '\n' ? "&#10;" : "&#9;";
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_sink = std::move(sink);
}

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_log_sink)
    g_log_sink(line);
  else
    std::cerr << "htmlayout: " << line << "\n";
}

std::string EscapeHtml(const std::string& text) {
  std::string out;
  EscapeInto(out, text, true);
  return out;
}

std::unique_ptr<Element> TreeBuilder::Make(const std::string& tag) {
  return std::unique_ptr<Element>(new Element(doc, tag, false));
}
std::unique_ptr<Element> TreeBuilder::Text(const std::string& text) {
  return std::unique_ptr<Element>(new Element(doc, text, true));
}

Element::Element(Document* doc, std::string tag, bool is_text)
    : doc_(doc), tag_(std::move(tag)), is_text_(is_text), uid_(doc->NextUid()) {}

void Element::AdoptChildren(std::vector<std::unique_ptr<Element>> nodes) {
  for (auto& n : nodes) {
    n->parent_ = this;
    children_.push_back(std::move(n));
  }
}

std::vector<Element*> Element::ElementChildren() const {
  std::vector<Element*> out;
  for (const auto& c : children_)
    if (!c->is_text_) out.push_back(c.get());
  return out;
}

std::optional<std::string> Element::Attribute(const std::string& name) const {
  for (const auto& a : attrs_)
    if (a.first == name) return a.second;
  return std::nullopt;
}

std::string Element::AttributeOr(const std::string& name, const std::string& fallback) const {
  auto v = Attribute(name);
  return v ? *v : fallback;
}

void Element::SetAttribute(const std::string& name, const std::string& value) {
  for (auto& a : attrs_)
    if (a.first == name) {
      if (a.second != value) {
        a.second = value;
        doc_->Changed();
      }
      return;
    }
  attrs_.emplace_back(name, value);
  doc_->Changed();
}

void Element::RemoveAttribute(const std::string& name) {
  for (auto it = attrs_.begin(); it != attrs_.end(); ++it)
    if (it->first == name) {
      attrs_.erase(it);
      doc_->Changed();
      return;
    }
}

bool Element::HasClass(const std::string& name) const {
  for (const auto& w : Words(AttributeOr("class")))
    if (w == name) return true;
  return false;
}

void Element::AddClass(const std::string& name) {
  if (HasClass(name)) return;
  std::string c = AttributeOr("class");
  SetAttribute("class", c.empty() ? name : c + " " + name);
}

void Element::RemoveClass(const std::string& name) {
  if (!HasClass(name)) return;
  std::string out;
  for (const auto& w : Words(AttributeOr("class")))
    if (w != name) out += (out.empty() ? "" : " ") + w;
  SetAttribute("class", out);
}

std::string Element::Text() const {
  if (is_text_) return tag_;
  std::string out;
  for (const auto& c : children_) out += c->Text();
  return out;
}

void Element::SetText(const std::string& text) {
  children_.clear();
  TreeBuilder b{doc_};
  std::vector<std::unique_ptr<Element>> kids;
  if (!text.empty()) kids.push_back(b.Text(text));
  AdoptChildren(std::move(kids));
  doc_->Changed();
}

void Element::Serialize(std::string& out, bool outer) const {
  if (is_text_) {
    EscapeInto(out, tag_, false);
    return;
  }
  if (outer) {
    out += "<" + tag_;
    for (const auto& a : attrs_) {
      out += " " + a.first + "=\"";
      EscapeInto(out, a.second, true);
      out += "\"";
    }
    if (children_.empty()) {
      out += "/>";
      return;
    }
    out += ">";
  }
  for (const auto& c : children_) c->Serialize(out, true);
  if (outer) out += "</" + tag_ + ">";
}

std::string Element::InnerHtml() const {
  std::string out;
  Serialize(out, false);
  return out;
}

std::string Element::OuterHtml() const {
  std::string out;
  Serialize(out, true);
  return out;
}

bool Element::SetInnerHtml(const std::string& fragment) {
  TreeBuilder b{doc_};
  try {
    auto nodes = ParseMarkup(b, fragment, true);
    children_.clear();
    AdoptChildren(std::move(nodes));
    doc_->Changed();
    return true;
  } catch (const ParseError& e) {
    Log("fragment for <" + tag_ + (Id().empty() ? "" : " id=" + Id()) + "> does not parse (" + e.what() +
        "); set as text");
    SetText(fragment);
    return false;
  }
}

Element* Element::AppendElement(const std::string& tag) {
  TreeBuilder b{doc_};
  std::vector<std::unique_ptr<Element>> kids;
  kids.push_back(b.Make(tag));
  Element* e = kids.back().get();
  AdoptChildren(std::move(kids));
  doc_->Changed();
  return e;
}

void Element::RemoveChildren() {
  children_.clear();
  doc_->Changed();
}

void Element::Detach() {
  Element* p = parent_;
  if (!p) return;
  Document* d = doc_;
  for (auto it = p->children_.begin(); it != p->children_.end(); ++it)
    if (it->get() == this) {
      p->children_.erase(it);  // destroys this
      break;
    }
  d->Changed();
}

std::optional<std::string> Element::StyleAttribute(const std::string& name) const {
  for (const auto& d : ParseStyle(AttributeOr("style")))
    if (d.first == name) return d.second;
  return std::nullopt;
}

void Element::SetStyleAttribute(const std::string& name, const std::string& value) {
  auto decls = ParseStyle(AttributeOr("style"));
  bool found = false;
  for (auto& d : decls)
    if (d.first == name) {
      d.second = value;
      found = true;
    }
  if (!found) decls.emplace_back(name, value);
  std::string out;
  for (const auto& d : decls) out += d.first + ": " + d.second + ";";
  SetAttribute("style", out);
}

void Element::SetState(uint32_t set_bits, uint32_t clear_bits) {
  uint32_t next = (state_ | set_bits) & ~clear_bits;
  if (next == state_) return;
  state_ = next;
  doc_->Changed();
  doc_->ApplyRules();
}

bool Element::IsEnabled() const {
  for (const Element* e = this; e; e = e->parent_)
    if ((e->state_ & STATE_DISABLED) || e->Attribute("disabled")) return false;
  return true;
}

bool Element::IsShown() const {
  for (const Element* e = this; e; e = e->parent_) {
    // the pages' style sheet: "hidden" is not displayed unless "visible" (later) shows it
    if ((e->HasClass("hidden") && !e->HasClass("visible")) || e->tag_ == "vxlgroup") return false;
    auto vis = e->StyleAttribute("visibility");
    if (vis && (*vis == "collapse" || *vis == "hidden" || *vis == "none")) return false;
    auto disp = e->StyleAttribute("display");
    if (disp && *disp == "none") return false;
  }
  return true;
}

WidgetKind Element::Kind() const {
  if (is_text_) return WidgetKind::None;
  std::string type = AttributeOr("type");
  if (tag_ == "button") {
    if (type == "checkbox") return WidgetKind::CheckBox;
    if (type == "radio") return WidgetKind::Radio;
    if (type == "selector") return WidgetKind::Selector;
    return WidgetKind::Button;
  }
  if (tag_ == "input") {
    if (type == "checkbox") return WidgetKind::CheckBox;
    if (type == "radio") return WidgetKind::Radio;
    if (type == "password") return WidgetKind::Password;
    if (type == "button" || type == "submit") return WidgetKind::Button;
    return WidgetKind::Edit;
  }
  if (tag_ == "a") return WidgetKind::Hyperlink;
  return WidgetKind::None;
}

std::string Element::Value() const {
  switch (Kind()) {
    case WidgetKind::Edit:
    case WidgetKind::Password: return value_;
    case WidgetKind::CheckBox:
    case WidgetKind::Radio: return IsChecked() ? "yes" : "no";
    case WidgetKind::Selector: return AttributeOr("value");
    default: return Text();
  }
}

void Element::SetValue(const std::string& value) {
  switch (Kind()) {
    case WidgetKind::Edit:
    case WidgetKind::Password:
      if (value_ != value) {
        value_ = value;
        doc_->Changed();
      }
      break;
    case WidgetKind::CheckBox:
    case WidgetKind::Radio:
      SetState(value == "yes" ? STATE_CHECKED : 0, value == "yes" ? 0 : STATE_CHECKED);
      break;
    case WidgetKind::Selector: SetAttribute("value", value); break;
    default: SetText(value);
  }
}

std::vector<Element*> Element::Select(const std::string& selector) { return Selector(selector).All(this); }

Element* Element::SelectFirst(const std::string& selector) {
  auto all = Select(selector);
  return all.empty() ? nullptr : all.front();
}

// ---------------------------------------------------------------------------------------

Document::Document() = default;
Document::~Document() {
  on_change_ = nullptr;
  handler_ = nullptr;
  root_.reset();
}

std::optional<std::string> Document::LoadResource(const std::string& uri) const {
  if (uri.empty() || !loader_) return std::nullopt;
  std::string lower;
  for (char c : uri.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("http:", 0) == 0 || lower.rfind("https:", 0) == 0) return std::nullopt;
  return loader_(uri);
}

bool Document::Load(const std::string& html, const std::string& base_url, LoadData loader) {
  base_url_ = base_url;
  loader_ = std::move(loader);
  TreeBuilder b{this};
  std::vector<std::unique_ptr<Element>> nodes;
  try {
    nodes = ParseMarkup(b, html, false);
  } catch (const ParseError& e) {
    Log(std::string("document does not parse: ") + e.what());
    root_.reset();
    return false;
  }
  if (nodes.empty()) return false;
  root_ = std::move(nodes.front());
  int budget = kMaxIncludes;
  ExpandIncludes(root_.get(), 0, budget);
  ++revision_;
  ApplyRules();
  return true;
}

void Document::ExpandIncludes(Element* at, int depth, int& budget) {
  for (size_t i = 0; i < at->children_.size(); ++i) {
    Element* c = at->children_[i].get();
    if (c->is_text_) continue;
    if (c->tag_ != "include") {
      ExpandIncludes(c, depth, budget);
      continue;
    }
    std::string src = c->AttributeOr("src");
    std::vector<std::unique_ptr<Element>> nodes;
    if (depth >= kMaxIncludeDepth || --budget < 0) {
      Log("include " + src + " refused: too deep or too many");
    } else if (auto data = LoadResource(src)) {
      TreeBuilder b{this};
      try {
        nodes = ParseMarkup(b, *data, true);
      } catch (const ParseError& e) {
        Log("include " + src + " does not parse: " + e.what());
      }
    }
    Element holder(this, "include", false);
    holder.AdoptChildren(std::move(nodes));
    ExpandIncludes(&holder, depth + 1, budget);
    auto kids = std::move(holder.children_);
    at->children_.erase(at->children_.begin() + static_cast<long>(i));
    for (auto& k : kids) k->parent_ = at;
    size_t n = kids.size();
    at->children_.insert(at->children_.begin() + static_cast<long>(i), std::make_move_iterator(kids.begin()),
                         std::make_move_iterator(kids.end()));
    i = i + n - 1;  // the loop's ++ steps past what was put in (n may be 0)
  }
}

namespace {
void Walk(Element* e, const std::function<bool(Element*)>& fn) {
  if (!fn(e)) return;
  for (const auto& c : e->Children())
    if (!c->IsText()) Walk(c.get(), fn);
}
}  // namespace

Element* Document::FindById(const std::string& id) const {
  Element* found = nullptr;
  if (!root_) return nullptr;
  Walk(root_.get(), [&](Element* e) {
    if (found) return false;
    if (e->Attribute("id") && *e->Attribute("id") == id) found = e;
    return !found;
  });
  return found;
}

Element* Document::FindByUid(uint64_t uid) const {
  Element* found = nullptr;
  if (!root_) return nullptr;
  Walk(root_.get(), [&](Element* e) {
    if (found) return false;
    if (e->Uid() == uid) found = e;
    return !found;
  });
  return found;
}

std::vector<Element*> Document::Select(const std::string& selector) const {
  if (!root_) return {};
  Selector s(selector);
  std::vector<Element*> out;
  if (s.Matches(root_.get())) out.push_back(root_.get());
  auto rest = s.All(root_.get());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Element* Document::SelectFirst(const std::string& selector) const {
  auto all = Select(selector);
  return all.empty() ? nullptr : all.front();
}

void Document::Changed() {
  ++revision_;
  if (on_change_) on_change_();
}

void Document::Dispatch(const BehaviorEvent& ev) {
  if (ev.reason == SYNTHESIZED) return;
  if (handler_) handler_(ev);
}

void Document::RaiseSynthesized(int cmd, Element* target) { Dispatch({cmd, target, SYNTHESIZED}); }

bool Document::UserClick(Element* e) {
  if (!e) return false;
  uint64_t uid = e->Uid();
  switch (e->Kind()) {
    case WidgetKind::Button: Dispatch({BUTTON_CLICK, e, BY_USER}); return true;
    case WidgetKind::Hyperlink: Dispatch({HYPERLINK_CLICK, e, BY_USER}); return true;
    case WidgetKind::CheckBox:
      return UserSetChecked(e, !e->IsChecked());
    case WidgetKind::Radio:
      return UserSetChecked(e, true);
    default: (void)uid; return false;
  }
}

bool Document::UserSetChecked(Element* e, bool checked) {
  if (!e) return false;
  WidgetKind k = e->Kind();
  if (k != WidgetKind::CheckBox && k != WidgetKind::Radio) return false;
  if (k == WidgetKind::Radio) {
    if (!checked) return false;  // a radio is unchecked by checking another of its group
    std::string name = e->AttributeOr("name");
    if (!name.empty() && root_) {
      Walk(root_.get(), [&](Element* o) {
        if (o != e && o->Kind() == WidgetKind::Radio && o->AttributeOr("name") == name && o->IsChecked()) {
          o->state_ &= ~STATE_CHECKED;
          Changed();
        }
        return true;
      });
    }
  }
  bool was = e->IsChecked();
  if (was != checked) {
    e->state_ = checked ? (e->state_ | STATE_CHECKED) : (e->state_ & ~STATE_CHECKED);
    Changed();
  }
  ApplyRules();
  Dispatch({BUTTON_CLICK, e, BY_USER});
  if (was != checked) Dispatch({BUTTON_STATE_CHANGED, e, BY_USER});
  return true;
}

bool Document::UserSetValue(Element* e, const std::string& value) {
  if (!e || (e->Kind() != WidgetKind::Edit && e->Kind() != WidgetKind::Password)) return false;
  if (e->value_ == value) return true;
  e->value_ = value;
  Changed();
  Dispatch({EDIT_VALUE_CHANGED, e, BY_USER});
  return true;
}

bool Document::UserChoose(Element* e, const std::string& value) {
  if (!e || e->Kind() != WidgetKind::Selector) return false;
  Element* item = nullptr;
  for (Element* li : e->Select("popup li"))
    if (li->AttributeOr("value") == value) item = li;
  if (!item) return false;
  std::string text = item->Text();
  e->SetAttribute("value", value);
  if (Element* cap = e->SelectFirst("caption")) cap->SetText(text);
  ApplyRules();
  Dispatch({BUTTON_STATE_CHANGED, e, BY_USER});
  return true;
}

// The style sheet's event rules by class name. A master's dependants are those in the
// nearest enclosing block that holds any:
//   "master"/"sub-master"         enabled while the master is checked
//   "master-01"/"sub-master-01"   the same for the "-01" pair; "master-01-2" the reverse
//   "master-02"/"sub-master-02"   shown while checked, collapsed otherwise
void Document::ApplyRules() {
  if (in_rules_ || !root_) return;
  in_rules_ = true;
  struct Rule {
    const char* master;
    const char* dependant;
    bool reverse;
    bool visibility;
  };
  static const Rule kRules[] = {
      {"master", "sub-master", false, false},
      {"master-01", "sub-master-01", false, false},
      {"master-01-2", "sub-master-01", true, false},
      {"master-02", "sub-master-02", false, true},
  };
  std::vector<Element*> all;
  Walk(root_.get(), [&](Element* e) {
    all.push_back(e);
    return true;
  });
  for (const Rule& r : kRules) {
    for (Element* m : all) {
      if (!m->HasClass(r.master)) continue;
      std::vector<Element*> deps;
      for (Element* scope = m->parent_; scope && deps.empty(); scope = scope->parent_)
        Walk(scope, [&](Element* d) {
          if (d != m && d->HasClass(r.dependant)) deps.push_back(d);
          return true;
        });
      bool on = m->IsChecked() != r.reverse;
      for (Element* d : deps) {
        if (r.visibility) {
          std::string want = on ? "visible" : "collapse";
          if (d->StyleAttribute("visibility").value_or("") != want) d->SetStyleAttribute("visibility", want);
        } else {
          uint32_t next = on ? (d->state_ & ~STATE_DISABLED) : (d->state_ | STATE_DISABLED);
          if (next != d->state_) {
            d->state_ = next;
            Changed();
          }
        }
      }
    }
  }
  in_rules_ = false;
}

}  // namespace htmlayout
