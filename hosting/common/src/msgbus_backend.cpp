// The bus backend on the message bus (libmsgbus.so): the process registers
// with the configuration store, reads its settings from its application group,
// mirrors its statistics variables into the store and sends its trace there.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "counters/statman.h"
#include "hosting/bus.h"
#include "msgbus/msgbus.h"

namespace vxlbus {
namespace {

// One reference to a bus object, given back at the end.
template <class T>
class Held {
 public:
  Held() = default;
  explicit Held(T* p) : p_(p) {}
  Held(const Held& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Held& operator=(const Held& o) {
    Held copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~Held() { Reset(); }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T** Receive() {
    Reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T>
Held<T> Fetch(QVN::MB::Container* c, const GUID& iid) {
  QVN::IBase* out = nullptr;
  if (!c || c->GetInterface(iid, &out) != 0 || !out) return Held<T>();
  T* t = dynamic_cast<T*>(out);
  if (!t) {
    out->Release();
    return Held<T>();
  }
  return Held<T>(t);
}

std::vector<std::string> ChildNames(QVN::MB::Group* g) {
  std::vector<std::string> out;
  Held<QVN::MB::StringList> list;
  if (!g || g->GetGroupsList(list.Receive()) != 0 || !list) return out;
  for (std::uint32_t i = 0; i < list->GetCount(); ++i)
    if (const char* n = list->Get(i)) out.emplace_back(n);
  return out;
}

bool ReadUInt32(QVN::MB::Group* g, const char* name, std::uint32_t* value) {
  Held<QVN::MB::Variable> var;
  if (!g || g->GetVariable(name, var.Receive()) != 0 || !var) return false;
  Held<QVN::MB::Value> v;
  if (var->GetValue(v.Receive()) != 0 || !v || !v->IsSet()) return false;
  return v->GetUInt32(value) == 0;
}

class BusStat final : public IStatisticsVariable {
 public:
  explicit BusStat(Held<QVN::statman::StatisticsVariable> v) : v_(std::move(v)) {}
  void Set(std::uint64_t value) override {
    const std::uint32_t u = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
    v_->WriteUInt32(u);    // seen by the counting rules
    v_->PublishUInt32(u);  // the value itself, mirrored into the store
  }

 private:
  Held<QVN::statman::StatisticsVariable> v_;
};

class BusGroup final : public IGroup {
 public:
  explicit BusGroup(Held<QVN::MB::Group> g) : g_(std::move(g)) {
    const char* n = g_->GetName();
    name_ = n ? n : "";
  }
  const std::string& GetName() const override { return name_; }
  QVN::MB::Group* raw() const { return g_.get(); }

  // A group the store does not list counts as missing.
  std::shared_ptr<IGroup> GetGroup(const std::string& name) override {
    bool listed = false;
    for (auto& n : ChildNames(g_.get())) listed |= n == name;
    if (!listed) return nullptr;
    Held<QVN::MB::Group> child;
    if (g_->GetGroup(name.c_str(), child.Receive()) != 0 || !child) return nullptr;
    return std::make_shared<BusGroup>(std::move(child));
  }
  bool GetUInt32(const std::string& name, std::uint32_t* value) override {
    return value && ReadUInt32(g_.get(), name.c_str(), value);
  }
  std::vector<std::string> GetGroupNames() override { return ChildNames(g_.get()); }

  // The rules of the set are its subgroups, each with "Type", "Interval",
  // "Rate" and "Window"; a rule lacking one of them is passed over.
  std::shared_ptr<IStatisticsVariable> CreateStatistics(const std::string& name,
                                                        const std::shared_ptr<IGroup>& rules) override {
    Held<QVN::statman::StatisticsVariable> v;
    if (g_->GetStatisticsVariable(name.c_str(), QVN::statman::QVN_DATA_TYPE_UINT32, v.Receive()) != 0 || !v)
      return nullptr;
    if (auto* set = dynamic_cast<BusGroup*>(rules.get())) {
      for (auto& rule : ChildNames(set->raw())) {
        Held<QVN::MB::Group> r;
        if (set->raw()->GetGroup(rule.c_str(), r.Receive()) != 0 || !r) continue;
        std::uint32_t type = 0, interval = 0, rate = 0, window = 0;
        if (ReadUInt32(r.get(), "Type", &type) && ReadUInt32(r.get(), "Interval", &interval) &&
            ReadUInt32(r.get(), "Rate", &rate) && ReadUInt32(r.get(), "Window", &window))
          v->AddSetting(rule.c_str(), static_cast<int>(type), static_cast<int>(interval),
                        static_cast<int>(rate), static_cast<int>(window));
      }
    }
    return std::make_shared<BusStat>(std::move(v));
  }

 private:
  Held<QVN::MB::Group> g_;
  std::string name_;
};

class MsgBusBackend final : public IBusBackend {
 public:
  ~MsgBusBackend() override { Leave(); }

  std::shared_ptr<IGroup> Join(const std::string& name, int major, int minor) override {
    Held<QVN::MB::Container> c(CreateMBContainer());
    if (!c) return nullptr;
    auto instance = Fetch<QVN::MB::Instance>(c.get(), QVN::MB::IID_Instance);
    auto db = Fetch<QVN::MB::DataBaseManager>(c.get(), QVN::MB::IID_DataBaseManager);
    auto trace = Fetch<QVN::MB::TraceManager>(c.get(), QVN::MB::IID_TraceManager);
    if (!instance || !db || !trace) return nullptr;
    if (major < 0 || minor < 0 ||
        instance->Register(name.c_str(), static_cast<std::uint32_t>(major), static_cast<std::uint32_t>(minor), 0,
                           0) != 0)
      return nullptr;
    Held<QVN::MB::Group> app;
    if (db->GetApplicationGroup(app.Receive()) != 0 || !app) {
      instance->Unregister();
      return nullptr;
    }
    std::lock_guard<std::mutex> lk(mu_);
    container_ = c;
    instance_ = instance;
    db_ = db;
    trace_ = trace;
    return std::make_shared<BusGroup>(std::move(app));
  }

  void Leave() override {
    Held<QVN::MB::Instance> instance;
    Held<QVN::MB::DataBaseManager> db;
    Held<QVN::MB::TraceManager> trace;
    Held<QVN::MB::Container> c;
    {
      std::lock_guard<std::mutex> lk(mu_);
      instance = instance_;
      db = db_;
      trace = trace_;
      c = container_;
      instance_.Reset();
      db_.Reset();
      trace_.Reset();
      container_.Reset();
    }
    if (instance) instance->Unregister();
  }

  bool IsLevelEnabled(int level) override {
    auto t = Trace();
    return t && level >= 0 && t->IsEnabled(static_cast<std::uint32_t>(level));
  }

  void Write(int level, const std::string& source, int line, const std::u16string& text) override {
    auto t = Trace();
    if (!t || level < 0) return;
    // One record, one line: control characters from the text are replaced.
    std::string record = source + ":" + std::to_string(line) + " " + Narrow(text);
    for (char& ch : record)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    t->SendTrace(static_cast<std::uint32_t>(level), record.c_str());
  }

 private:
  Held<QVN::MB::TraceManager> Trace() {
    std::lock_guard<std::mutex> lk(mu_);
    return trace_;
  }

  std::mutex mu_;
  Held<QVN::MB::Container> container_;
  Held<QVN::MB::Instance> instance_;
  Held<QVN::MB::DataBaseManager> db_;
  Held<QVN::MB::TraceManager> trace_;
};

}  // namespace

std::shared_ptr<IBusBackend> MakeMessageBusBackend() { return std::make_shared<MsgBusBackend>(); }

}  // namespace vxlbus
