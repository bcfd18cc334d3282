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
  if (args_.empty()) return out;
  // One pass over the template: an argument's own text is never looked at again, so a
  // "{2}" typed by a user stays as typed.
  std::string done;
  done.reserve(out.size());
  for (size_t pos = 0; pos < out.size();) {
    if (out[pos] == '{') {
      size_t end = pos + 1;
      while (end < out.size() && end - pos <= 9 && out[end] >= '0' && out[end] <= '9') ++end;
      if (end > pos + 1 && end < out.size() && out[end] == '}') {
        const unsigned long n = std::stoul(out.substr(pos + 1, end - pos - 1));
        if (n >= 1 && n <= args_.size()) {
          done += args_[n - 1].toUTF8();
          pos = end + 1;
          continue;
        }
      }
    }
    done += out[pos++];
  }
  return done;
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
