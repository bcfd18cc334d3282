// Base object of the UI layer: owner of raw-pointer children, with tracked signals.
#pragma once
#include <Wt/WGlobal.h>
#include <Wt/WString.h>

#include <boost/signals2.hpp>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Wt {

// Every object may have a parent that owns it: deleting the parent deletes its children.
// Signal connections made with a target object end when the target is deleted.
class WObject {
 public:
  explicit WObject(WObject* parent = nullptr);
  virtual ~WObject();
  WObject(const WObject&) = delete;
  WObject& operator=(const WObject&) = delete;

  WObject* parent() const { return parent_; }
  // Moves this object under a new owner (null: no owner).
  void setParent(WObject* parent);
  const std::vector<WObject*>& children() const { return children_; }
  void addChild(WObject* child) { child->setParent(this); }
  WObject* removeChild(WObject* child);

  // Unique within the process, never reused.
  const std::string& id() const { return id_; }
  void setObjectName(const std::string& n) { name_ = n; }
  const std::string& objectName() const { return name_; }

  // Alive while this object lives; signal slots track it.
  std::weak_ptr<void> lifeToken() const { return life_; }

 protected:
  // Deletes every child now (derived destructors call it before they tear down).
  void deleteChildren();

 private:
  WObject* parent_ = nullptr;
  std::vector<WObject*> children_;
  std::string id_;
  std::string name_;
  std::shared_ptr<int> life_;
};

namespace detail {
template <class T, class M, class... A, std::size_t... I>
void callPrefix(T* t, M m, std::tuple<A...>& args, std::index_sequence<I...>) {
  (t->*m)(std::get<I>(args)...);
}
}  // namespace detail

// A signal with arguments A...; emit() or operator() calls every connected slot.
template <class... A>
class Signal {
 public:
  using Impl = boost::signals2::signal<void(A...)>;
  Signal() = default;
  explicit Signal(WObject*) {}

  // A slot that lives as long as the signal (or until disconnected).
  template <class F>
  boost::signals2::connection connect(F&& f) {
    return impl_.connect(adapt(std::forward<F>(f)));
  }
  // A slot that ends when target is deleted.
  template <class F>
  boost::signals2::connection connect(const WObject* target, F&& f) {
    typename Impl::slot_type s(adapt(std::forward<F>(f)));
    s.track_foreign(target->lifeToken());
    return impl_.connect(s);
  }
  // A member function of target taking the first N arguments (N may be 0).
  template <class T, class R, class... P>
  boost::signals2::connection connect(T* target, R (T::*m)(P...)) {
    static_assert(sizeof...(P) <= sizeof...(A), "slot takes more arguments than the signal");
    return connect(static_cast<const WObject*>(target), [target, m](A... a) {
      std::tuple<A...> args(a...);
      detail::callPrefix(target, m, args, std::index_sequence_for<P...>{});
    });
  }
  void emit(A... a) { impl_(a...); }
  void operator()(A... a) { impl_(a...); }
  bool isConnected() const { return !impl_.empty(); }
  void disconnectAll() { impl_.disconnect_all_slots(); }

 private:
  template <class F>
  static std::function<void(A...)> adapt(F&& f) {
    if constexpr (std::is_invocable_v<F, A...>) {
      return std::function<void(A...)>(std::forward<F>(f));
    } else {
      static_assert(std::is_invocable_v<F>, "slot must take the signal's arguments or none");
      return [g = std::forward<F>(f)](A...) mutable { g(); };
    }
  }
  Impl impl_;
};

using EventSignal = Signal<>;

}  // namespace Wt
