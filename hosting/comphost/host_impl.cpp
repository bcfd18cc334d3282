#include "host_impl.h"

#include <exception>
#include <string>

namespace impl {

namespace {

const char16_t kSource[] = u".\\host_impl.cpp";

void TraceHr(int line, HRESULT hr) {
  if (IsLogLevelEnabled0()) WriteLog0(kSource, line, vxlhost::Wide(std::to_string(hr)));
}

}  // namespace

CVXLComponentsHostImpl::CVXLComponentsHostImpl() { table_.reserve(16); table_.max_load_factor(1.0f); }

CVXLComponentsHostImpl::~CVXLComponentsHostImpl() = default;

int CVXLComponentsHostImpl::state() {
  boost::shared_lock<boost::upgrade_mutex> lk(state_lock_);
  return state_;
}

size_t CVXLComponentsHostImpl::table_size() {
  boost::shared_lock<boost::upgrade_mutex> lk(table_lock_);
  return table_.size();
}

bool CVXLComponentsHostImpl::Initialize() {
  try {
    boost::upgrade_lock<boost::upgrade_mutex> lk(state_lock_);
    if (state_ == kConnected) return true;
    if (state_ == kStopped) return false;
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    if (state_ != kNotConnected) return state_ == kConnected;
    auto& connector = tvk::singleton<CMBConnectorImpl>::instance();
    if (!connector.Connect("VexlorComponentsHost_1.0", nullptr, std::u16string())) return false;
    state_ = kConnected;
    serving_ = true;
    // The store's crash check asks this process whether it still serves.
    connector.SetKeepAliveHandler(&keep_alive_, vxlhost::kKeepAlivePeriod);
    return true;
  } catch (...) {
    return false;
  }
}

bool CVXLComponentsHostImpl::Alive(IVXLComponent* p) {
  if (!p) return false;
  void* q = nullptr;
  HRESULT hr = p->QueryInterface(IID_NULL, &q);
  if (SUCCEEDED(hr) && q) static_cast<IUnknown*>(q)->Release();
  return hr == E_NOINTERFACE;
}

HRESULT CVXLComponentsHostImpl::ActivateComponent(const std::u16string& clsid_text,
                                                  IVXLComponent** ppComponent) {
  if (!ppComponent) return E_POINTER;
  if (!Initialize()) {
    *ppComponent = nullptr;
    return E_INVALIDARG;
  }
  boost::shared_lock<boost::upgrade_mutex> state(state_lock_);
  if (state_ != kConnected) {
    *ppComponent = nullptr;
    return E_INVALIDARG;
  }
  CTraceScope scope(kSource, __LINE__, u"impl::CVXLComponentsHostImpl::ActivateComponent");
  try {
    boost::upgrade_lock<boost::upgrade_mutex> lk(table_lock_);
    auto it = table_.find(clsid_text);
    if (it == table_.end()) {
      boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
      it = table_.emplace(clsid_text, nullptr).first;
    }
    if (!Alive(it->second)) {
      boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
      if (!Alive(it->second)) {
        if (it->second) it->second->Release();
        it->second = nullptr;
        CLSID clsid{};
        HRESULT hr = CLSIDFromString(clsid_text.c_str(), &clsid);
        if (FAILED(hr)) {
          TraceHr(__LINE__, hr);
          return hr;
        }
        // Only classes registered as components of this product are created here.
        vxl::com::ClassInfo info;
        hr = vxl::com::LookupClass(clsid, &info);
        if (SUCCEEDED(hr) && !info.component) hr = E_ACCESSDENIED;
        if (FAILED(hr)) {
          TraceHr(__LINE__, hr);
          return hr;
        }
        IVXLComponent* created = nullptr;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, vxl::com::IidOf<IVXLComponent>(),
                              reinterpret_cast<void**>(&created));
        if (FAILED(hr)) {
          TraceHr(__LINE__, hr);
          return hr;
        }
        hr = created->Initialize();
        if (FAILED(hr)) {
          // Not handed out as if it worked: undone, and the next activation retries.
          created->ShutDown();
          created->Release();
          TraceHr(__LINE__, hr);
          return hr;
        }
        it->second = created;
      }
    }
    IVXLComponent* p = it->second;
    p->AddRef();
    *ppComponent = p;
    return S_OK;
  } catch (const std::exception& e) {
    if (IsLogLevelEnabled0()) WriteLog0(kSource, __LINE__, vxlhost::Wide(e.what()));
    return E_FAIL;
  } catch (...) {
    if (IsLogLevelEnabled0()) WriteLog0(kSource, __LINE__, u"Unknown fatal error!");
    return E_FAIL;
  }
}

void CVXLComponentsHostImpl::ShutDownAllComponents() {
  boost::unique_lock<boost::upgrade_mutex> state(state_lock_);
  if (state_ != kConnected) return;
  state_ = kStopped;
  serving_ = false;
  CTraceScope scope(kSource, __LINE__, u"impl::CVXLComponentsHostImpl::ShutDownAllComponents");
  try {
    boost::unique_lock<boost::upgrade_mutex> lk(table_lock_);
    for (auto& e : table_) {
      if (!e.second) continue;
      e.second->ShutDown();
      e.second->Release();
      e.second = nullptr;
    }
    table_.clear();
  } catch (const std::exception& e) {
    if (IsLogLevelEnabled0()) WriteLog0(kSource, __LINE__, vxlhost::Wide(e.what()));
  } catch (...) {
    if (IsLogLevelEnabled0()) WriteLog0(kSource, __LINE__, u"Unknown fatal error!");
  }
}

void CVXLComponentsHostImpl::Disconnect() {
  boost::unique_lock<boost::upgrade_mutex> state(state_lock_);
  if (state_ != kNotConnected) {
    if (IsLogLevelEnabled2()) WriteLog2(kSource, __LINE__, u"Disconnecting..");
    tvk::singleton<CMBConnectorImpl>::instance().Disconnect();
  }
  state_ = kStopped;
  serving_ = false;
}

}  // namespace impl
