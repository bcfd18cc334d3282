// The shell shared by the in-process components that the components host
// activates: the life cycle of an implementation (0 created, 1 running,
// 2 shut down) with its state lock and bus connection, the records and
// results of caught exceptions, texts and bytes in BSTRs, the COM object over
// the implementation and the module's exports and registration.
//
// Each component module links this shell (and the support library) into
// itself with its symbols hidden, so every module has its own bus connector
// (tvk::singleton<CMBConnectorImpl>) and joins the store under its own
// application code.
#pragma once

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "hosting/interfaces.h"

class IVariableContainer;

namespace vxlshell {

// The module's connector: CMBConnectorImpl::RegisterContainer.
bool RegisterContainer(const std::string& code, IVariableContainer* container);
// "Can not load " + code + " settings." at level 0, when that level is on.
void LogNotLoaded(const std::string& code, const char16_t* source, int line);

// What a component answers outside its running state: the plain value 87,
// which is no failure code.
constexpr HRESULT kNotRunning = 87;
// What Initialize answers when the bus cannot be reached: the failure form of
// 87 (0x80070057), so that the components host does not hand out a component
// that cannot serve, and tries again at the next activation.
constexpr HRESULT kConnectFailed = static_cast<HRESULT>(0x80070057L);

// ---- caught exceptions ----

// How an HRXEx is answered: with its own HRESULT, or as an exception of
// unknown kind (E_FAIL, "Unknown fatal error!").
enum class HrxRule { kOwnResult, kUnknown };

struct CaughtException {
  std::u16string text;
  HRESULT result;
};

// Call inside a catch block only: the text and result of the exception in
// flight. QVN::CCommonEx: its message; a Boost exception: its diagnostic
// text (or "Failed to produce boost::diagnostic_information_what()"); a
// standard exception: what(); HRXEx: its HRESULT as signed decimal (and that
// result, by the rule); anything else "Unknown fatal error!". Every result
// but an HRXEx's own is E_FAIL.
CaughtException ClassifyCurrentException(HrxRule rule = HrxRule::kOwnResult) noexcept;

// Call inside a catch block only: classifies the exception, writes its text
// as a level-0 record of the source and line when that level is on, and
// answers its result.
HRESULT LogCurrentException(const char16_t* source, int line, HrxRule rule = HrxRule::kOwnResult) noexcept;

// ---- life cycle ----

class CComponentState {
 public:
  enum State : int { kCreated = 0, kRunning = 1, kShutDown = 2 };

  // Running: S_OK. Shut down: E_ABORT. Created: connects the module's bus
  // connector under the application code (library from the program's
  // folder), handing the settings object (if any) the application's group;
  // a failed connection answers kConnectFailed and leaves the state at 0, so
  // a later call tries again. After a connection, onConnected runs in the
  // same exclusive section (an exception it throws passes on and leaves the
  // state at 0), the state becomes 1, and a trace scope of the source and
  // scope name is opened and closed.
  HRESULT Initialize(const char* applicationCode, const char16_t* source, const char16_t* scopeName,
                     const std::function<void()>& onConnected = nullptr, IVariableContainer* settings = nullptr);

  // Running only: the state becomes 2, cleanup runs, "Disconnecting.." is
  // written at level 2 and the connector disconnects (which releases the
  // settings objects it keeps). Waits for every running operation. Anything
  // else: nothing.
  void ShutDown(const char16_t* source, const std::function<void()>& cleanup = nullptr);

  int GetState();

  // Held by an operation for its whole run: the state lock shared.
  class Operation {
   public:
    explicit Operation(CComponentState& s) : lock_(s.lock_), running_(s.state_ == kRunning) {}
    bool Running() const { return running_; }

   private:
    boost::shared_lock<boost::upgrade_mutex> lock_;
    bool running_;
  };

 private:
  int state_ = kCreated;
  boost::upgrade_mutex lock_;
};

// ---- settings of calling applications ----

// One settings storage per calling application, bound to that application's
// group through the module's bus connector (CMBConnectorImpl::RegisterContainer)
// on the first call. A binding that failed (false or an exception) is undone
// (the storage's ReleaseContainer: no threads, no subscription) and tried
// again at the first call after `pause`; the entry stays for the table's life.
template <class Storage>
class CStorageTable {
 public:
  explicit CStorageTable(std::chrono::steady_clock::duration pause) : pause_(pause) {}

  // The application's storage; a failed binding writes "Can not load <code>
  // settings." at level 0 and still answers the storage. An exception of the
  // binding passes on (after the undo).
  Storage* Load(const std::string& code, const char16_t* source, int line) {
    const auto now = std::chrono::steady_clock::now();
    auto needsBinding = [&](const Entry& e) { return !e.bound && (!e.tried || now - e.attempt >= pause_); };
    boost::upgrade_lock<boost::upgrade_mutex> lk(lock_);
    auto it = table_.find(code);
    if (it != table_.end() && !needsBinding(it->second)) return it->second.storage.get();
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    if (it == table_.end()) it = table_.emplace(code, Entry{std::make_unique<Storage>()}).first;
    Entry& entry = it->second;
    if (!needsBinding(entry)) return entry.storage.get();
    entry.tried = true;
    entry.attempt = now;
    try {
      entry.bound = RegisterContainer(code, entry.storage.get());
    } catch (...) {
      entry.storage->ReleaseContainer();
      throw;
    }
    if (!entry.bound) {
      entry.storage->ReleaseContainer();
      LogNotLoaded(code, source, line);
    }
    return entry.storage.get();
  }

 private:
  struct Entry {
    std::unique_ptr<Storage> storage;
    bool bound = false;
    bool tried = false;
    std::chrono::steady_clock::time_point attempt{};
  };
  std::chrono::steady_clock::duration pause_;
  std::unordered_map<std::string, Entry> table_;
  boost::upgrade_mutex lock_;
};

// ---- texts and bytes in BSTRs ----

// The narrow text packed into a BSTR's bytes, up to the first zero byte (a
// null BSTR counts as empty).
std::string NarrowFromBstr(BSTR b);
// A new BSTR holding the bytes (SysAllocStringByteLen); throws std::bad_alloc.
BSTR BstrFromNarrow(const std::string& text);
// An ordinary wide BSTR up to its first zero character (null: empty).
std::u16string WideFromBstr(BSTR b);
// UTF-8 to UTF-16 (invalid bytes become U+0000) and back ("?" for a unit
// without its pair).
std::u16string WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::u16string& text);

// ---- the COM object ----

// The object of a component with its own dual interface Own over an
// implementation Impl (created with new when the object is made, deleted with
// it; destruction runs no shutdown). Impl offers HRESULT Initialize() and
// void ShutDown(). The interfaces answer in this order: IVXLComponent,
// Own, IDispatch (through Own, so that late-bound callers reach Own's
// DISPIDs), ISupportErrorInfo (S_OK for Own only). The component's object
// class derives from this and implements Own's methods.
template <class Own, class Impl>
class CComponentObject : public vxl::com::DualImpl<IVXLComponent>,
                         public vxl::com::DualImpl<Own>,
                         public ISupportErrorInfo {
 public:
  CComponentObject() : impl_(new Impl()) {}
  ~CComponentObject() { delete impl_; }
  CComponentObject(const CComponentObject&) = delete;
  CComponentObject& operator=(const CComponentObject&) = delete;

  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == vxl::com::IidOf<IVXLComponent>()) return static_cast<IVXLComponent*>(this);
    if (riid == vxl::com::IidOf<Own>() || riid == IID_IDispatch) return static_cast<Own*>(this);
    if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
  }

  STDMETHODIMP Initialize() override {
    try {
      return impl_->Initialize();
    } catch (...) {
      return E_FAIL;
    }
  }
  STDMETHODIMP ShutDown() override {
    try {
      impl_->ShutDown();
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == vxl::com::IidOf<Own>() ? S_OK : S_FALSE;
  }

 protected:
  Impl& impl() { return *impl_; }

 private:
  Impl* impl_;
};

// ---- the module ----

// What a component module registers: the class (with ProgIDs, "Programmable",
// InprocServer32 = the module's absolute path with ThreadingModel "Free", the
// AppID and the TypeLib id), the AppID (named app_name, e.g. "rulecheck") with
// a key named after the module's file, and the mark of this product's
// components that the components host asks for.
struct ComponentClass {
  CLSID clsid;
  GUID app_id;
  const char16_t* app_name;
  const char16_t* description;  // "VXLFilter Class"
  const char16_t* prog_id;      // "VXLFilter.VXLFilter.1"
  const char16_t* version_independent_prog_id;
  GUID type_lib;
};

// The absolute path of the module that holds the address.
std::string ModulePathOf(const void* addressInModule);
HRESULT RegisterComponentClass(const ComponentClass& c, const void* addressInModule);
HRESULT UnregisterComponentClass(const ComponentClass& c, const void* addressInModule);

}  // namespace vxlshell

// The four exports of a component module whose one class is made by
// vxl::com::ClassFactory<Obj> and described by the ComponentClass that
// ClassFn() returns.
#define VXL_COMPONENT_MODULE(Obj, ClassFn)                                                    \
  extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(               \
      REFCLSID clsid, REFIID riid, void** ppv) {                                             \
    if (!ppv) return E_POINTER;                                                              \
    *ppv = nullptr;                                                                          \
    if (clsid != ClassFn().clsid) return CLASS_E_CLASSNOTAVAILABLE;                          \
    IClassFactory* f = vxl::com::ClassFactory<Obj>::Create();                                \
    if (!f) return E_OUTOFMEMORY;                                                            \
    HRESULT hr = f->QueryInterface(riid, ppv);                                               \
    f->Release();                                                                            \
    return hr;                                                                               \
  }                                                                                          \
  extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {              \
    return vxl::com::ModuleCanUnload();                                                      \
  }                                                                                          \
  extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {            \
    return vxlshell::RegisterComponentClass(ClassFn(), reinterpret_cast<const void*>(&ClassFn)); \
  }                                                                                          \
  extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {          \
    return vxlshell::UnregisterComponentClass(ClassFn(), reinterpret_cast<const void*>(&ClassFn)); \
  }
