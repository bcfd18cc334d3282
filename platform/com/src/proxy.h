// Proxies: this process's side of objects that other processes own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "com/remote.h"
#include "connection.h"

namespace vxl {
namespace com {
namespace remoting {

// {5A0C1E44-9B0D-4E7A-8C33-2F6D7B1E9A10}: answered only by proxies' identities.
constexpr IID IID_RemoteIdentity = {0x5A0C1E44, 0x9B0D, 0x4E7A,
                                    {0x8C, 0x33, 0x2F, 0x6D, 0x7B, 0x1E, 0x9A, 0x10}};

// Identity of one remote object, with two separate counts: refs_ holds this process's references,
// remote_refs_ those the owner has counted for this connection. When refs_ reaches zero, Release
// takes the object out of the manager table and returns all remote references in one message.
class Manager final : public IUnknown, public RemoteObject {
 public:
  Manager(ConnPtr conn, uint64_t object, std::string endpoint)
      : conn_(std::move(conn)), object_(object), endpoint_(std::move(endpoint)) {}

  // Never revives a count of zero: Release drops refs_ before it locks the table, so GetManager
  // can still find a dying manager there and must then make a new one.
  bool TryAddRef() {
    ULONG n = refs_.load();
    while (n != 0)
      if (refs_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  // Called when the same object arrives again: received three times, it owes the owner a release
  // of 3.
  void AddRemoteRef() {
    std::lock_guard<std::mutex> lk(mu_);
    ++remote_refs_;
  }
  const ConnPtr& conn() const { return conn_; }
  uint64_t object() const { return object_; }
  const std::string& endpoint() const { return endpoint_; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;
  HRESULT Invoke(REFIID iid, DISPID id, WORD flags, DISPPARAMS* params) override;
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, DISPID* ids) override;

 private:
  ~Manager() override {
    for (auto& t : tearoffs_) t.second.second(t.second.first);
  }

  ConnPtr conn_;
  uint64_t object_;
  std::string endpoint_;
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  uint32_t remote_refs_ = 1;
  // Interface proxies by IID, made on first query and kept until the manager dies; guarded by mu_.
  std::map<IID, std::pair<IUnknown*, ProxyDeleter>> tearoffs_;
};

// The proxy of an object on a connection, one for each (connection, object).
IUnknown* GetManager(const ConnPtr& conn, uint64_t object, const std::string& endpoint);

}  // namespace remoting
}  // namespace com
}  // namespace vxl
