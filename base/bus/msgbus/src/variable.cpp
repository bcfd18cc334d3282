// Variables: listeners, the cached value, veto rounds and change delivery.
#include "variable.h"

#include "database_manager.h"
#include "group.h"
#include "instance.h"

namespace QVN {
namespace MB {

// Keeps a variable's listeners and its cached value. The first listener binds the path in the
// store and the last one unbinds it, unless Covered() says that is not needed. GetValue answers
// from the cache or asks the store, while changes go through AskChanging, SwapValue and
// DeliverChange. Two shared locks guard listeners and value separately.
std::uint32_t VariableImpl::AddListener(VariableEventsListener* listener) {
  if (!listener) return 1;
  // Held over both the set change and the request, so that a bind and an unbind from two threads
  // reach the store in the order of the set changes.
  std::lock_guard<std::recursive_mutex> b(db_->bind_mutex());
  bool first;
  {
    std::unique_lock<std::shared_mutex> g(listeners_lock_);
    first = listeners_.insert(listener).second && listeners_.size() == 1;
  }
  if (!first || Covered()) return 0;
  return static_cast<std::uint32_t>(db_->BindNotifications(path_));
}

std::uint32_t VariableImpl::RemoveListener(VariableEventsListener* listener) {
  if (!listener) return 1;
  std::lock_guard<std::recursive_mutex> b(db_->bind_mutex());
  bool last;
  {
    std::unique_lock<std::shared_mutex> g(listeners_lock_);
    last = listeners_.erase(listener) == 1 && listeners_.empty();
  }
  if (!last || Covered()) return 0;
  return static_cast<std::uint32_t>(db_->UnbindNotifications(path_));
}

std::uint32_t VariableImpl::GetValue(Value** out) {
  if (!out) return 1;
  {
    std::shared_lock<std::shared_mutex> g(value_lock_);
    if (value_) {
      value_->AddRef();
      *out = value_;
      return 0;
    }
  }
  // The request runs without the value lock, so a change report for this
  // variable is never held up behind the answer.
  auto* v = new ValueImpl();
  const int r = db_->GetValue(path_, v);
  if (r == 6) {
    // No answer: nothing is cached, so the next read asks the store again.
    *out = v;
    return 6;
  }
  if (v->GetType() == MB_PASSWORD) {
    *out = v;
    return 0;
  }
  std::unique_lock<std::shared_mutex> g(value_lock_);
  if (value_) {
    // A change report came meanwhile: it is newer than this answer.
    v->Release();
    value_->AddRef();
    *out = value_;
    return 0;
  }
  // Two owners from here: the creation's reference goes to the caller, the added one to the cache.
  v->AddRef();
  value_ = v;
  *out = v;
  return 0;
}

void VariableImpl::DropCachedValues() {
  ValueImpl* old;
  {
    std::unique_lock<std::shared_mutex> g(value_lock_);
    old = value_;
    value_ = nullptr;
  }
  if (old) old->Release();
}

ValueImpl* VariableImpl::CachedValue() {
  std::shared_lock<std::shared_mutex> g(value_lock_);
  if (value_) value_->AddRef();
  return value_;
}

ValueImpl* VariableImpl::Reread() {
  Value* out = nullptr;
  const std::uint32_t r = GetValue(&out);
  auto* v = static_cast<ValueImpl*>(out);
  if (r == 6) {
    if (v) v->Release();
    return nullptr;
  }
  return v;
}

// The cache's reference to the old value passes to the caller, who must release it. Null or a
// Password leaves the cache empty, so the next GetValue asks the store.
ValueImpl* VariableImpl::SwapValue(ValueImpl* value) {
  std::unique_lock<std::shared_mutex> g(value_lock_);
  ValueImpl* old = value_ ? value_ : new ValueImpl();
  value_ = nullptr;
  if (value && value->GetType() != MB_PASSWORD) {
    value->AddRef();
    value_ = value;
  }
  return old;
}

bool VariableImpl::AskChanging(ValueImpl* value) {
  {
    std::shared_lock<std::shared_mutex> g(listeners_lock_);
    for (void* l : listeners_) {
      // The first refusal ends the round, so later listeners and the parent groups are not asked.
      if (!static_cast<VariableEventsListener*>(l)->OnChangingValue(this, value)) return false;
    }
  }
  for (GroupImpl* g = parent_; g; g = g->parent()) {
    if (!g->AskChangingValue(this, value)) return false;
  }
  return true;
}

void VariableImpl::DeliverChange(ValueImpl* oldValue, ValueImpl* newValue) {
  {
    // RemoveListener needs this lock exclusively, so it waits until a running delivery has left
    // the listener.
    std::shared_lock<std::shared_mutex> g(listeners_lock_);
    for (void* l : listeners_) static_cast<VariableEventsListener*>(l)->OnChangeValue(this, oldValue, newValue);
  }
  for (GroupImpl* g = parent_; g; g = g->parent()) g->TellChangeValue(this, oldValue, newValue);
}

}  // namespace MB
}  // namespace QVN
