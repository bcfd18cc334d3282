// blobstore: the file storage component's COM object and module.
#include "file_storage_impl.h"
#include "filestorage/file_storage.h"

namespace {

// The two-step methods report nothing undone as done: outside the running
// state they answer the failure form of 87.
HRESULT TwoStep(HRESULT hr) {
  // kNotRunning is the plain 87, a positive value that FAILED does not catch, so without this line
  // the next one would turn it into S_OK. E_INVALIDARG is 0x80070057, the same 87 (0x57) as a
  // failure.
  if (hr == vxlshell::kNotRunning) return E_INVALIDARG;
  return FAILED(hr) ? hr : S_OK;
}

// The methods forward to the implementation inside Guard and add no state of their own. Only
// ReadFile and AppendToFile also pass their result through TwoStep; the others let a plain 87
// reach the caller.
class CVXLFileStorageObj : public vxlshell::CComponentObject<IVXLFileStorage, CVXLFileStorageImpl> {
 public:
  STDMETHODIMP CreateNewFile(BSTR* pbstrNewFileName) override {
    return Guard([&] { return impl().CreateNewFile(nullptr, 0, pbstrNewFileName); });
  }
  STDMETHODIMP CreateNewFileWithSize(ULONGLONG uiFileSizeInBytes, BSTR* pbstrNewFileName) override {
    return Guard([&] { return impl().CreateNewFile(nullptr, uiFileSizeInBytes, pbstrNewFileName); });
  }
  STDMETHODIMP CreateNewFileInFolder(BSTR bstrPath, BSTR* pbstrNewFileName) override {
    // The address of the parameter is passed, so even a null BSTR arrives as a given folder; only
    // a null pointer selects the default temporary folder.
    return Guard([&] { return impl().CreateNewFile(&bstrPath, 0, pbstrNewFileName); });
  }
  STDMETHODIMP CreateNewFileWithSizeInFolder(BSTR bstrPath, ULONGLONG uiFileSizeInBytes,
                                             BSTR* pbstrNewFileName) override {
    return Guard([&] { return impl().CreateNewFile(&bstrPath, uiFileSizeInBytes, pbstrNewFileName); });
  }
  STDMETHODIMP IsFileExisted(BSTR bstrFileName, VARIANT_BOOL* pbIsExisted) override {
    return Guard([&] { return impl().IsFileExisted(bstrFileName, pbIsExisted); });
  }
  STDMETHODIMP ReadFile(BSTR bstrFileName, BSTR* pbstrBuff) override {
    return Guard([&] { return TwoStep(impl().ReadFile(bstrFileName, pbstrBuff)); });
  }
  STDMETHODIMP ReadFromFile(BSTR bstrFileName, BSTR* pbstrBuff, ULONG uiBytesCount, ULONGLONG uiFromOffset) override {
    return Guard([&] { return impl().ReadFromFile(bstrFileName, pbstrBuff, uiBytesCount, uiFromOffset); });
  }
  STDMETHODIMP WriteFile(BSTR bstrFileName, BSTR bstrBuff) override {
    return Guard([&] { return impl().WriteToFile(bstrFileName, bstrBuff, 0); });
  }
  STDMETHODIMP AppendToFile(BSTR bstrFileName, BSTR bstrBuff) override {
    return Guard([&] { return TwoStep(impl().AppendToFile(bstrFileName, bstrBuff)); });
  }
  STDMETHODIMP WriteToFile(BSTR bstrFileName, BSTR bstrBuff, ULONGLONG uiToOffset) override {
    return Guard([&] { return impl().WriteToFile(bstrFileName, bstrBuff, uiToOffset); });
  }
  STDMETHODIMP GetFileSize(BSTR bstrFileName, ULONGLONG* puiBytesCount) override {
    return Guard([&] {
      // The size lands in a local first, so the caller's variable changes only on S_OK. The null
      // check comes after the lookup: an unknown path with a null pointer answers 0x80070002, a
      // known one E_POINTER.
      std::uint64_t size = 0;
      HRESULT hr = impl().GetFileSize(bstrFileName, &size);
      if (hr == S_OK && puiBytesCount) *puiBytesCount = size;
      return hr == S_OK && !puiBytesCount ? E_POINTER : hr;
    });
  }
  STDMETHODIMP AddRefToFile(BSTR bstrFileName) override {
    return Guard([&] { return impl().AddRefToFile(bstrFileName); });
  }
  STDMETHODIMP RemoveFile(BSTR bstrFileName) override {
    return Guard([&] { return impl().RemoveFile(bstrFileName); });
  }

 private:
  template <class F>
  static HRESULT Guard(F f) {
    // A C++ exception must not cross the COM boundary. The lambda runs wholly inside the try, so a
    // failed allocation, for example, reaches the caller as E_FAIL.
    try {
      return f();
    } catch (...) {
      return E_FAIL;
    }
  }
};

const vxlshell::ComponentClass& FileStorageClass() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const vxlshell::ComponentClass c{CLSID_VXLFileStorage,
                                          APPID_VXLFileStorage,
                                          u"blobstore",
                                          u"VXLFileStorage Class",
                                          u"VXLFileStorage.VXLFileStorage.1",
                                          u"VXLFileStorage.VXLFileStorage",
                                          LIBID_VXLFileStorageLib};
  return c;
}

}  // namespace

VXL_COMPONENT_MODULE(CVXLFileStorageObj, FileStorageClass)
