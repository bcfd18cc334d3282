// IVXLFileStorage: the file storage component (blobstore), reached through the
// components host by its class id. It keeps temporary files on behalf of other
// processes; a file is known by the full path its create method returned.
// Declared once here for callers, the component's own object and the proxy in
// other processes.
#pragma once

#include "hosting/interfaces.h"

struct IVXLFileStorage : public IDispatch {
  // Buffers are BSTRs used as byte buffers: the byte length is the data length.
  STDMETHOD(CreateNewFile)(BSTR* pbstrNewFileName) = 0;
  STDMETHOD(CreateNewFileWithSize)(ULONGLONG uiFileSizeInBytes, BSTR* pbstrNewFileName) = 0;
  STDMETHOD(CreateNewFileInFolder)(BSTR bstrPath, BSTR* pbstrNewFileName) = 0;
  STDMETHOD(CreateNewFileWithSizeInFolder)(BSTR bstrPath, ULONGLONG uiFileSizeInBytes, BSTR* pbstrNewFileName) = 0;
  STDMETHOD(IsFileExisted)(BSTR bstrFileName, VARIANT_BOOL* pbIsExisted) = 0;
  STDMETHOD(ReadFile)(BSTR bstrFileName, BSTR* pbstrBuff) = 0;
  // Note the order: the out buffer stands before the count and the offset.
  STDMETHOD(ReadFromFile)(BSTR bstrFileName, BSTR* pbstrBuff, ULONG uiBytesCount, ULONGLONG uiFromOffset) = 0;
  STDMETHOD(WriteFile)(BSTR bstrFileName, BSTR bstrBuff) = 0;
  STDMETHOD(AppendToFile)(BSTR bstrFileName, BSTR bstrBuff) = 0;
  STDMETHOD(WriteToFile)(BSTR bstrFileName, BSTR bstrBuff, ULONGLONG uiToOffset) = 0;
  STDMETHOD(GetFileSize)(BSTR bstrFileName, ULONGLONG* puiBytesCount) = 0;
  STDMETHOD(AddRefToFile)(BSTR bstrFileName) = 0;
  STDMETHOD(RemoveFile)(BSTR bstrFileName) = 0;
};

VXL_COM_INTERFACE(IVXLFileStorage, 0xAEA95A34, 0x639D, 0x4654, 0x96, 0x6F, 0x49, 0x05, 0x99, 0xF7, 0xC5, 0xC3)
VXL_COM_DISPATCH(IVXLFileStorage, vxl::com::Member<&IVXLFileStorage::CreateNewFile>(1, u"CreateNewFile"),
                 vxl::com::Member<&IVXLFileStorage::CreateNewFileWithSize>(2, u"CreateNewFileWithSize"),
                 vxl::com::Member<&IVXLFileStorage::CreateNewFileInFolder>(3, u"CreateNewFileInFolder"),
                 vxl::com::Member<&IVXLFileStorage::CreateNewFileWithSizeInFolder>(4, u"CreateNewFileWithSizeInFolder"),
                 vxl::com::Member<&IVXLFileStorage::IsFileExisted>(5, u"IsFileExisted"),
                 vxl::com::Member<&IVXLFileStorage::ReadFile>(6, u"ReadFile"),
                 vxl::com::Member<&IVXLFileStorage::ReadFromFile>(7, u"ReadFromFile"),
                 vxl::com::Member<&IVXLFileStorage::WriteFile>(8, u"WriteFile"),
                 vxl::com::Member<&IVXLFileStorage::AppendToFile>(9, u"AppendToFile"),
                 vxl::com::Member<&IVXLFileStorage::WriteToFile>(10, u"WriteToFile"),
                 vxl::com::Member<&IVXLFileStorage::GetFileSize>(11, u"GetFileSize"),
                 vxl::com::Member<&IVXLFileStorage::AddRefToFile>(12, u"AddRefToFile"),
                 vxl::com::Member<&IVXLFileStorage::RemoveFile>(13, u"RemoveFile"))

class IVXLFileStorageProxy : public vxl::com::ProxyBase<IVXLFileStorage> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP CreateNewFile(BSTR* pbstrNewFileName) override { return Call(1, pbstrNewFileName); }
  STDMETHODIMP CreateNewFileWithSize(ULONGLONG uiFileSizeInBytes, BSTR* pbstrNewFileName) override {
    return Call(2, uiFileSizeInBytes, pbstrNewFileName);
  }
  STDMETHODIMP CreateNewFileInFolder(BSTR bstrPath, BSTR* pbstrNewFileName) override {
    return Call(3, bstrPath, pbstrNewFileName);
  }
  STDMETHODIMP CreateNewFileWithSizeInFolder(BSTR bstrPath, ULONGLONG uiFileSizeInBytes,
                                             BSTR* pbstrNewFileName) override {
    return Call(4, bstrPath, uiFileSizeInBytes, pbstrNewFileName);
  }
  STDMETHODIMP IsFileExisted(BSTR bstrFileName, VARIANT_BOOL* pbIsExisted) override {
    return Call(5, bstrFileName, pbIsExisted);
  }
  STDMETHODIMP ReadFile(BSTR bstrFileName, BSTR* pbstrBuff) override { return Call(6, bstrFileName, pbstrBuff); }
  STDMETHODIMP ReadFromFile(BSTR bstrFileName, BSTR* pbstrBuff, ULONG uiBytesCount, ULONGLONG uiFromOffset) override {
    return Call(7, bstrFileName, pbstrBuff, uiBytesCount, uiFromOffset);
  }
  STDMETHODIMP WriteFile(BSTR bstrFileName, BSTR bstrBuff) override { return Call(8, bstrFileName, bstrBuff); }
  STDMETHODIMP AppendToFile(BSTR bstrFileName, BSTR bstrBuff) override { return Call(9, bstrFileName, bstrBuff); }
  STDMETHODIMP WriteToFile(BSTR bstrFileName, BSTR bstrBuff, ULONGLONG uiToOffset) override {
    return Call(10, bstrFileName, bstrBuff, uiToOffset);
  }
  STDMETHODIMP GetFileSize(BSTR bstrFileName, ULONGLONG* puiBytesCount) override {
    return Call(11, bstrFileName, puiBytesCount);
  }
  STDMETHODIMP AddRefToFile(BSTR bstrFileName) override { return Call(12, bstrFileName); }
  STDMETHODIMP RemoveFile(BSTR bstrFileName) override { return Call(13, bstrFileName); }
};
VXL_COM_PROXY(IVXLFileStorage, IVXLFileStorageProxy)

// What a create or write answers when it would take the storage's files past the bound of
// what they hold at once (the setting "FileStorageMaxTotalMB" of the storage's own
// "Application Settings"): ERROR_DISK_QUOTA_EXCEEDED, a want of room that names that bound.
inline constexpr HRESULT VXL_E_FILESTORAGE_BOUND = static_cast<HRESULT>(0x8007050FL);
inline constexpr char kFileStorageBoundName[] = "FileStorageMaxTotalMB";

// Class VXLFileStorage (in-process, threading model "Free"), its library and AppID.
inline constexpr CLSID CLSID_VXLFileStorage = {0x512C66D7, 0x471F, 0x4FEE, {0xB4, 0x85, 0xD1, 0xD5, 0xBF, 0x90, 0x9E, 0xFE}};
inline constexpr GUID LIBID_VXLFileStorageLib = {0x632FE05B, 0x4CDE, 0x4E31, {0xBC, 0xE7, 0x4A, 0x45, 0x6A, 0xD5, 0x1C, 0xBE}};
inline constexpr GUID APPID_VXLFileStorage = {0x76DEFDFC, 0x7895, 0x4B10, {0x83, 0x8B, 0x58, 0x3C, 0xCB, 0xB9, 0x0A, 0x8F}};
