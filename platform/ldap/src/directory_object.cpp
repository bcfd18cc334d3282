/*
 * Presents one directory entry as a COM object with property reads and searches. Properties come
 * from the entry held in memory, while ExecuteSearch leases a connection from the shared session
 * and loads the rows of all bases into a handle. A caller then steps with GetNextRow, reads with
 * GetColumn, and gives back each column through FreeColumn and the handle through
 * CloseSearchHandle.
 */
#include "directory_object.h"

#include <cstring>
#include <new>

#include "texts.h"

namespace vxl {
namespace ldap {

namespace {

struct SearchHandle {
  std::vector<Entry> rows;
  size_t next = 0;  // the row after the current one
  bool started = false;
};

// Backing memory of one returned column. The entries of values point into texts or bytes, so those
// vectors must not be resized once the pointers are taken.
struct ColumnStorage {
  std::u16string name;
  std::vector<std::u16string> texts;
  std::vector<std::string> bytes;
  std::vector<ADSVALUE> values;
};

// The length is passed explicitly, so a null character inside the text does not cut it short.
BSTR AllocBstr(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

}  // namespace

DirectoryObject::DirectoryObject(std::shared_ptr<Session> session, std::shared_ptr<const ServerInfo> info,
                                 std::vector<std::string> bases, Entry entry)
    : session_(std::move(session)), info_(std::move(info)), bases_(std::move(bases)), entry_(std::move(entry)) {
  vxl::com::ModuleLock();
}

STDMETHODIMP DirectoryObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // GUID_NULL serves as a liveness probe: it never yields an interface, and the error code tells
  // whether the session is still alive.
  if (riid == GUID_NULL) return session_->Alive() ? E_NOINTERFACE : kDirServerDown;
  if (riid == IID_IUnknown || riid == vxl::com::IidOf<IADs>())
    *ppv = static_cast<IADs*>(this);
  else if (riid == vxl::com::IidOf<IADsContainer>())
    *ppv = static_cast<IADsContainer*>(this);
  else if (riid == vxl::com::IidOf<IDirectorySearch>())
    *ppv = static_cast<IDirectorySearch*>(this);
  else
    return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) DirectoryObject::Release() {
  // The count is kept in a local because the members are gone after delete.
  const ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

STDMETHODIMP DirectoryObject::get_GUID(BSTR* retval) {
  if (!retval) return E_POINTER;
  *retval = nullptr;
  const auto v = Values(entry_, "objectGUID");
  if (v.empty()) return E_ADS_PROPERTY_NOT_FOUND;
  *retval = AllocBstr(Utf16Lossy(GuidBytesToText(v[0])));
  return *retval ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP DirectoryObject::Get(BSTR name, VARIANT* value) {
  if (!value) return E_POINTER;
  const std::string attr = Utf8(vxl::com::BstrToString(name));
  const auto v = Values(entry_, attr);
  if (v.empty()) return E_ADS_PROPERTY_NOT_FOUND;
  if (TypeOf(attr) == ADSTYPE_OCTET_STRING) return E_ADS_CANT_CONVERT_DATATYPE;
  std::vector<std::u16string> texts(v.size());
  // All values are converted before the caller's VARIANT is touched, so a value that fails
  // conversion leaves it as it was.
  for (size_t i = 0; i < v.size(); ++i)
    if (!Utf16(v[i], &texts[i])) return E_ADS_CANT_CONVERT_DATATYPE;
  VariantClear(value);
  if (texts.size() == 1) {
    value->bstrVal = AllocBstr(texts[0]);
    if (!value->bstrVal) return E_OUTOFMEMORY;
    // The type is set only once the string exists; after a failed allocation the VARIANT stays
    // empty.
    value->vt = VT_BSTR;
    return S_OK;
  }
  // Several values come back as an array of VARIANTs, a single one as a plain string.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(texts.size()));
  if (!sa) return E_OUTOFMEMORY;
  for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
    VARIANT e;
    VariantInit(&e);
    e.vt = VT_BSTR;
    e.bstrVal = AllocBstr(texts[i]);
    const HRESULT hr = e.bstrVal ? SafeArrayPutElement(sa, &i, &e) : E_OUTOFMEMORY;
    // SafeArrayPutElement stores a copy, so the local string is freed on success and failure
    // alike.
    VariantClear(&e);
    if (FAILED(hr)) {
      SafeArrayDestroy(sa);
      return hr;
    }
  }
  value->vt = VT_ARRAY | VT_VARIANT;
  value->parray = sa;
  return S_OK;
}

STDMETHODIMP DirectoryObject::get_NamingContexts(BSTR* retval) {
  if (!retval) return E_POINTER;
  std::string joined;
  // Contexts "dc=a" and "dc=b" give "dc=a;dc=b"; no contexts give an empty string.
  for (const auto& c : info_->naming_contexts) joined += (joined.empty() ? "" : ";") + c;
  *retval = AllocBstr(Utf16Lossy(joined));
  return *retval ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP DirectoryObject::ExecuteSearch(LPWSTR filter, LPWSTR* attributeNames, DWORD numberAttributes,
                                            PADS_SEARCH_HANDLE handle) {
  if (!handle) return E_POINTER;
  *handle = nullptr;
  if (numberAttributes > 0 && !attributeNames) return E_INVALIDARG;
  if (numberAttributes > 64) return E_INVALIDARG;
  try {
    const std::string f = Utf8(FromPointer(filter));
    std::vector<std::string> names;
    for (DWORD i = 0; i < numberAttributes; ++i) names.push_back(Utf8(FromPointer(attributeNames[i])));
    std::vector<char*> attrs;
    // Pointers are taken only after names is complete, since a growing vector could move its
    // strings.
    for (auto& n : names) attrs.push_back(&n[0]);
    attrs.push_back(nullptr);
    auto h = std::make_unique<SearchHandle>();
    Lease lease(*session_);
    if (FAILED(lease.hr())) return lease.hr();
    for (const std::string& base : bases_) {
      const int rc = Search(lease.get(), base, LDAP_SCOPE_SUBTREE, f, numberAttributes ? attrs.data() : nullptr,
                            &h->rows);
      // A base that is missing or answers with a referral is passed over, and rows from the other
      // bases still count. Any other failure drops the whole result, including rows already
      // collected.
      if (!Acceptable(rc) && rc != LDAP_NO_SUCH_OBJECT && rc != LDAP_REFERRAL) {
        lease.Result(rc);
        return HresultFromLdap(rc);
      }
    }
    *handle = h.release();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP DirectoryObject::GetNextRow(ADS_SEARCH_HANDLE handle) {
  auto* h = static_cast<SearchHandle*>(handle);
  if (!h) return E_ADS_INVALID_SEARCH_HANDLE;
  if (h->next >= h->rows.size()) {
    // One past the last position marks the end. With two rows, next runs 0, 1, 2, 3 and then stays
    // at 3, which GetColumn rejects, so the last row is no longer readable.
    h->next = h->rows.size() + 1;
    return S_ADS_NOMORE_ROWS;
  }
  ++h->next;
  return S_OK;
}

STDMETHODIMP DirectoryObject::GetColumn(ADS_SEARCH_HANDLE handle, LPWSTR columnName, ADS_SEARCH_COLUMN* column) {
  auto* h = static_cast<SearchHandle*>(handle);
  if (!h) return E_ADS_INVALID_SEARCH_HANDLE;
  if (!column) return E_POINTER;
  std::memset(column, 0, sizeof *column);
  // Zero means GetNextRow has not been called yet; otherwise the current row is next - 1.
  if (h->next == 0 || h->next > h->rows.size()) return E_ADS_COLUMN_NOT_SET;
  try {
    const std::u16string name = FromPointer(columnName);
    const std::string attr = Utf8(name);
    const auto v = Values(h->rows[h->next - 1], attr);
    if (v.empty()) return E_ADS_COLUMN_NOT_SET;
    auto storage = std::make_unique<ColumnStorage>();
    // The column carries the name as the caller spelled it.
    storage->name = name;
    const ADSTYPEENUM type = TypeOf(attr);
    storage->values.resize(v.size());
    if (type == ADSTYPE_OCTET_STRING) {
      storage->bytes = v;
      for (size_t i = 0; i < v.size(); ++i) {
        storage->values[i].dwType = type;
        storage->values[i].OctetString.dwLength = static_cast<DWORD>(storage->bytes[i].size());
        storage->values[i].OctetString.lpValue = reinterpret_cast<BYTE*>(&storage->bytes[i][0]);
      }
    } else {
      storage->texts.resize(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        storage->texts[i] = Utf16Lossy(v[i]);
        storage->values[i].dwType = type;
        storage->values[i].CaseIgnoreString = &storage->texts[i][0];
      }
    }
    column->pszAttrName = &storage->name[0];
    column->dwADsType = type;
    column->pADsValues = storage->values.data();
    column->dwNumValues = static_cast<DWORD>(storage->values.size());
    // The column now owns the storage. release() does not move the object, so the pointers set
    // above stay valid until FreeColumn.
    column->hReserved = storage.release();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

STDMETHODIMP DirectoryObject::FreeColumn(ADS_SEARCH_COLUMN* column) {
  if (!column) return E_POINTER;
  delete static_cast<ColumnStorage*>(column->hReserved);
  // Clearing hReserved makes a second FreeColumn on the same column a harmless delete of null.
  std::memset(column, 0, sizeof *column);
  return S_OK;
}

STDMETHODIMP DirectoryObject::CloseSearchHandle(ADS_SEARCH_HANDLE handle) {
  if (!handle) return E_ADS_INVALID_SEARCH_HANDLE;
  // Columns hold their own copies of the values, so they outlive the handle and still need
  // FreeColumn.
  delete static_cast<SearchHandle*>(handle);
  return S_OK;
}

ADSTYPEENUM DirectoryObject::TypeOf(const std::string& attr) const {
  // The lookup uses the lowercased name; an attribute without a known type is treated as text.
  auto it = info_->types.find(Lower(attr));
  return it == info_->types.end() ? ADSTYPE_CASE_IGNORE_STRING : it->second;
}

}  // namespace ldap
}  // namespace vxl
