// The bound object: an entry of the directory (or a server's root) with the
// pool of connections it searches on.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "entry.h"
#include "ldap/adsi.h"
#include "server_info.h"
#include "session.h"

namespace vxl {
namespace ldap {

class DirectoryObject final : public IADs, public IADsContainer, public IDirectorySearch {
 public:
  DirectoryObject(std::shared_ptr<Session> session, std::shared_ptr<const ServerInfo> info, std::vector<std::string> bases,
                  Entry entry);
  ~DirectoryObject() { vxl::com::ModuleUnlock(); }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;

  // IADs
  STDMETHODIMP get_GUID(BSTR* retval) override;
  STDMETHODIMP Get(BSTR name, VARIANT* value) override;

  // IADsContainer
  STDMETHODIMP get_NamingContexts(BSTR* retval) override;

  // IDirectorySearch
  STDMETHODIMP ExecuteSearch(LPWSTR filter, LPWSTR* attributeNames, DWORD numberAttributes,
                             PADS_SEARCH_HANDLE handle) override;
  STDMETHODIMP GetNextRow(ADS_SEARCH_HANDLE handle) override;
  STDMETHODIMP GetColumn(ADS_SEARCH_HANDLE handle, LPWSTR columnName, ADS_SEARCH_COLUMN* column) override;
  STDMETHODIMP FreeColumn(ADS_SEARCH_COLUMN* column) override;
  STDMETHODIMP CloseSearchHandle(ADS_SEARCH_HANDLE handle) override;

 private:
  ADSTYPEENUM TypeOf(const std::string& attr) const;

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<Session> session_;
  std::shared_ptr<const ServerInfo> info_;
  std::vector<std::string> bases_;
  Entry entry_;
};

}  // namespace ldap
}  // namespace vxl
