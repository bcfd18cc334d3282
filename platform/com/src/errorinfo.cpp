/*
 * Holds the last error of each thread as a COM object with a source, a description and a help
 * reference. An error is filled in through ICreateErrorInfo, stored in the thread's slot by
 * SetErrorInfo, and taken out again by GetErrorInfo, which empties the slot. SetThreadError does
 * the filling and storing in one call. The slot owns one reference to its object.
 */
#include "com/errorinfo.h"

#include <atomic>

namespace {

class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
 public:
  ~ErrorObject() {
    SysFreeString(source_);
    SysFreeString(description_);
    SysFreeString(help_file_);
  }

  // IUnknown, reached through either base.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // IUnknown is answered through the IErrorInfo base whichever base was asked, since COM
    // compares objects by this pointer.
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *ppv = static_cast<IErrorInfo*>(this);
    } else if (riid == IID_ICreateErrorInfo) {
      *ppv = static_cast<ICreateErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because the object's members are gone after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // IErrorInfo
  STDMETHODIMP GetGUID(GUID* pGUID) override {
    if (!pGUID) return E_INVALIDARG;
    *pGUID = guid_;
    return S_OK;
  }
  STDMETHODIMP GetSource(BSTR* p) override { return Out(source_, p); }
  STDMETHODIMP GetDescription(BSTR* p) override { return Out(description_, p); }
  STDMETHODIMP GetHelpFile(BSTR* p) override { return Out(help_file_, p); }
  STDMETHODIMP GetHelpContext(DWORD* p) override {
    if (!p) return E_INVALIDARG;
    *p = help_context_;
    return S_OK;
  }

  // ICreateErrorInfo
  STDMETHODIMP SetGUID(REFGUID rguid) override {
    guid_ = rguid;
    return S_OK;
  }
  STDMETHODIMP SetSource(LPOLESTR s) override { return In(&source_, s); }
  STDMETHODIMP SetDescription(LPOLESTR s) override { return In(&description_, s); }
  STDMETHODIMP SetHelpFile(LPOLESTR s) override { return In(&help_file_, s); }
  STDMETHODIMP SetHelpContext(DWORD c) override {
    help_context_ = c;
    return S_OK;
  }

 private:
  // Gives the caller a copy to free. Copying by byte length keeps zeros inside the string; an
  // unset string comes back as null with S_OK.
  static HRESULT Out(BSTR have, BSTR* p) {
    if (!p) return E_INVALIDARG;
    *p = have ? SysAllocStringByteLen(reinterpret_cast<const char*>(have), SysStringByteLen(have))
              : nullptr;
    if (have && !*p) return E_OUTOFMEMORY;
    return S_OK;
  }
  static HRESULT In(BSTR* slot, LPOLESTR s) {
    // The copy is made before the old string is freed, so running out of memory leaves the old
    // value in place. A null argument clears the field.
    BSTR n = SysAllocString(s);
    if (s && !n) return E_OUTOFMEMORY;
    SysFreeString(*slot);
    *slot = n;
    return S_OK;
  }

  // Starts at one: that reference belongs to whoever called CreateErrorInfo.
  std::atomic<ULONG> refs_{1};
  GUID guid_ = GUID_NULL;
  BSTR source_ = nullptr;
  BSTR description_ = nullptr;
  BSTR help_file_ = nullptr;
  DWORD help_context_ = 0;
};

// This thread's error object; released when the thread ends.
struct Slot {
  IErrorInfo* info = nullptr;
  ~Slot() {
    if (info) info->Release();
  }
};
thread_local Slot t_slot;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  auto* obj = new (std::nothrow) ErrorObject();
  if (!obj) {
    *pperrinfo = nullptr;
    return E_OUTOFMEMORY;
  }
  *pperrinfo = obj;
  return S_OK;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo) {
  // The new reference is taken before the old one is dropped, so setting the object already in the
  // slot does not destroy it. A null argument just clears the slot.
  if (perrinfo) perrinfo->AddRef();
  IErrorInfo* old = t_slot.info;
  t_slot.info = perrinfo;
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = t_slot.info;
  // The slot's reference passes to the caller, hence no AddRef; a second call in a row gives null
  // and S_FALSE.
  t_slot.info = nullptr;
  return *pperrinfo ? S_OK : S_FALSE;
}

namespace vxl {
namespace com {

HRESULT SetThreadError(const std::u16string& description, const std::u16string& source,
                       const GUID& iid) {
  ICreateErrorInfo* create = nullptr;
  HRESULT hr = CreateErrorInfo(&create);
  if (FAILED(hr)) return hr;
  // The setters take non-const pointers, so they are given local copies; &d[0] is a valid,
  // zero-ended string even when empty.
  std::u16string d = description, s = source;
  create->SetDescription(&d[0]);
  create->SetSource(&s[0]);
  create->SetGUID(iid);
  IErrorInfo* info = nullptr;
  hr = create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
  // On success info keeps the object alive; if the query failed, this frees it.
  create->Release();
  if (FAILED(hr)) return hr;
  hr = SetErrorInfo(0, info);
  // Leaves the thread's slot as the only owner.
  info->Release();
  return hr;
}

}  // namespace com
}  // namespace vxl
