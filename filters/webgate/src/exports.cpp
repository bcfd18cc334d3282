// The seven exports of the web filter module.
#include <exception>

#include "com/activation.h"
#include "com/bstr.h"
#include "firewall/fwxwebadmin.h"
#include "firewall/httpfilt.h"
#include "support/hrx.h"
#include "webgate.h"

// C linkage keeps the plain names by which the host looks the functions up, and default visibility
// exports them even from a build that hides symbols.
#define WEBGATE_EXPORT extern "C" __attribute__((visibility("default")))

WEBGATE_EXPORT BOOL GetFilterVersion(PHTTP_FILTER_VERSION pVer) {
  // Runs before the null check, so the filter object is reached even when the answer is FALSE.
  Webgate();
  if (!pVer) return FALSE;
  pVer->dwFilterVersion = 0x00070005;
  pVer->dwFlags = 0x00100582;
  return TRUE;
}

WEBGATE_EXPORT BOOL GetWPXFilterVersion(PHTTP_FILTER_VERSION pVer) {
  Webgate();
  if (!pVer) return FALSE;
  pVer->dwFilterVersion = 0x00080000;
  pVer->dwFlags = 0x00104202;
  return TRUE;
}

WEBGATE_EXPORT DWORD HttpFilterProc(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType, LPVOID pvNotification) {
  CVxlWebgate& w = Webgate();
  // The connection is asked for at each notification. Without it the notification data is not
  // passed on, and the last argument tells which of the two entry points was called.
  if (!w.ConnectKVD()) return w.ProceedUnconnected(pfc, notificationType, false);
  return w.ProceedNotification(pfc, notificationType, pvNotification);
}

WEBGATE_EXPORT DWORD HttpWPXFilterProc(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType, LPVOID pvNotification) {
  CVxlWebgate& w = Webgate();
  if (!w.ConnectKVD()) return w.ProceedUnconnected(pfc, notificationType, true);
  return w.ProceedWPXNotification(pfc, notificationType, pvNotification);
}

WEBGATE_EXPORT BOOL TerminateFilter(DWORD) {
  Webgate().Terminate();
  return TRUE;
}

namespace {

// Register and Unregister share this id; if it changed, a filter registered under the old one
// could no longer be removed here.
const char16_t kFilterId[] = u"{F1E41D90-1D0A-4190-85AE-7A74FC662DBE}";

// Accepts null and clears the caller's pointer, so the cleanup below works however far the chain
// of calls got.
template <typename T>
void Release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Steps 1 and 2 of both: the web-filter collection of the array that holds this server.
HRESULT WithWebFilters(HRESULT (*body)(IFWXWebFilters*)) {
  Webgate();
  HRESULT init = CoInitialize(nullptr);
  // A failed CoInitialize must not be paired with CoUninitialize, hence the early return.
  if (FAILED(init)) return init;
  IFWXAdminRoot* root = nullptr;
  IFWXAdminArray* array = nullptr;
  IFWXAdminExtensions* ext = nullptr;
  IFWXWebFilters* filters = nullptr;
  HRESULT result = S_OK;
  try {
    // A failed code assigned to hr leaves the block as HRXEx, so each call can rely on the pointer
    // obtained before it.
    HRX hr = CoCreateInstance(CLSID_FWXAdminRoot, nullptr, CLSCTX_SERVER, vxl::com::IidOf<IFWXAdminRoot>(),
                              reinterpret_cast<void**>(&root));
    hr = root->GetContainingArray(&array);
    hr = array->get_Extensions(&ext);
    hr = ext->get_WebFilters(&filters);
    result = body(filters);
  } catch (const HRXEx& e) {
    result = e.Code();
  } catch (...) {
    result = E_FAIL;
  }
  // Interfaces are released in the reverse order of their creation, and before CoUninitialize,
  // after which they must not be used.
  Release(filters);
  Release(ext);
  Release(array);
  Release(root);
  CoUninitialize();
  return result;
}

HRESULT Register(IFWXWebFilters* filters) {
  IFWXWebFilter* filter = nullptr;
  CComBSTR id{std::u16string(kFilterId)}, name{std::u16string(u"Vexlor VOZI Vid Avizid")},
      path{std::u16string(u"/Vexlor for ROR eda ZAR/libwebgate.so")};
  HRESULT add = filters->Add(id, name, path, 2, 0, &filter);
  // This is the Win32 "already exists" code. Registering again succeeds, but leaves the present
  // entry as it is and saves nothing.
  if (add == static_cast<HRESULT>(0x800700B7)) return S_OK;
  HRESULT result = S_OK;
  try {
    // Checks the result of Add inside the try block, before filter is used.
    HRX hr = add;
    CComBSTR d{std::u16string(u"Enables virus checking over HTTP protocol")}, v{std::u16string(u"Vexlor, Ltd")},
        ver{std::u16string(u"11.0")};
    hr = filter->put_Description(d);
    hr = filter->put_Vendor(v);
    hr = filter->put_Version(ver);
    hr = filter->put_Enabled(VARIANT_TRUE);
    // Reached only when all the properties were set; otherwise the new entry is not saved.
    hr = filters->Save(0, -1);
  } catch (const HRXEx& e) {
    result = e.Code();
  } catch (...) {
    result = E_FAIL;
  }
  if (filter) filter->Release();
  return result;
}

HRESULT Unregister(IFWXWebFilters* filters) {
  VARIANT item;
  VariantInit(&item);
  item.vt = VT_BSTR;
  item.bstrVal = vxl::com::BstrFromString(kFilterId);
  HRESULT r = filters->Remove(item);
  // Frees the id string too, because vt marks it as a BSTR.
  VariantClear(&item);
  // This is the Win32 "file not found" code: a filter that is not registered counts as removed,
  // with nothing to save.
  if (r == static_cast<HRESULT>(0x80070002)) return S_OK;
  if (FAILED(r)) return r;
  return filters->Save(0, -1);
}

}  // namespace

WEBGATE_EXPORT HRESULT DllRegisterServer() { return WithWebFilters(&Register); }
WEBGATE_EXPORT HRESULT DllUnregisterServer() { return WithWebFilters(&Unregister); }
