#include <Wt/WApplication.h>
#include <Wt/WObject.h>
#include <Wt/WString.h>

#include <algorithm>
#include <atomic>

namespace Wt {

namespace {
std::atomic<unsigned long long> g_nextId{1};
}

const WString WString::Empty;

WObject::WObject(WObject* parent)
    : id_("w" + std::to_string(g_nextId.fetch_add(1))), life_(std::make_shared<int>(0)) {
  if (parent) setParent(parent);
}

WObject::~WObject() {
  life_.reset();
  deleteChildren();
  if (parent_) {
    auto& v = parent_->children_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    parent_ = nullptr;
  }
}

void WObject::deleteChildren() {
  while (!children_.empty()) {
    WObject* c = children_.back();
    children_.pop_back();
    c->parent_ = nullptr;
    delete c;
  }
}

void WObject::setParent(WObject* parent) {
  if (parent_ == parent) return;
  if (parent_) {
    auto& v = parent_->children_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  parent_ = parent;
  if (parent_) parent_->children_.push_back(this);
}

WObject* WObject::removeChild(WObject* child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return nullptr;
  children_.erase(it);
  child->parent_ = nullptr;
  return child;
}

WString WString::tr(const std::string& key) {
  WString s(key);
  s.localized_ = true;
  return s;
}

WString& WString::arg(const WString& v) {
  args_.push_back(v);
  return *this;
}

std::string WString::toUTF8() const {
  std::string out = text_;
  if (localized_) {
    WApplication* app = WApplication::instance();
    std::string found;
    if (app && app->messageResourceBundle().resolve(text_, app->locale(), found))
      out = found;
    else
      out = "??" + text_ + "??";
  }
  for (size_t i = 0; i < args_.size(); ++i) {
    std::string ph = "{" + std::to_string(i + 1) + "}";
    std::string val = args_[i].toUTF8();
    size_t pos = 0;
    while ((pos = out.find(ph, pos)) != std::string::npos) {
      out.replace(pos, ph.size(), val);
      pos += val.size();
    }
  }
  return out;
}

std::string htmlEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o += c;
    }
  }
  return o;
}

}  // namespace Wt
