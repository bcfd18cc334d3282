// The settings tool's link to the configuration store: a process-wide
// connection over the store client, the settings object that holds the
// synchronous client, and an accessor that writes one variable by path.
#pragma once

#include <cstdint>
#include <string>

#include "confclient/confclient.h"

namespace settingstool {

// Store value-type codes and the attributes the tool uses.
enum ValueType : int { kInt32 = 0, kUInt32 = 2, kString = 6, kBoolean = 7, kPassword = 10 };
enum : std::uint32_t { kAttrDefault = 0, kAttrShared = 16 };

// Holds one store-client interface and releases it.
template <class T>
class KvdPtr {
 public:
  KvdPtr() = default;
  explicit KvdPtr(T* p, bool addRef) : p_(p) {
    if (p_ && addRef) p_->AddRef();
  }
  KvdPtr(const KvdPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  KvdPtr& operator=(const KvdPtr& o) {
    if (o.p_) o.p_->AddRef();
    Reset();
    p_ = o.p_;
    return *this;
  }
  virtual ~KvdPtr() { Reset(); }
  void Reset() {
    T* p = p_;
    p_ = nullptr;
    if (p) p->Release();
  }
  // Takes over a pointer that already carries a reference.
  void Adopt(T* p) {
    Reset();
    p_ = p;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A settings object that can be handed a store client.
class IVariableContainer {
 public:
  virtual ~IVariableContainer() = default;
  virtual bool Check(void*) { return true; }
  virtual bool Attach(QVN::IBase* client) = 0;
  virtual void Detach() = 0;
};

// Writes one variable. Every value write sends the accessor's attributes
// (16 when built) with the value and throws std::runtime_error on refusal.
class StoreSetting {
 public:
  StoreSetting(std::string path, QVN::MS::SyncClient* client);
  StoreSetting& SetInt32(std::int32_t value);
  StoreSetting& SetUInt32(std::uint32_t value);
  StoreSetting& SetBoolean(bool value);
  StoreSetting& SetString(const std::string& utf8);
  StoreSetting& SetPassword(const std::string& utf8);
  void SetAttributes(std::uint32_t attributes);
  std::uint32_t attributes() const { return attributes_; }

 private:
  [[noreturn]] void Fail(const char* type, std::uint32_t rc) const;
  std::string path_;
  std::uint32_t attributes_ = kAttrShared;
  KvdPtr<QVN::MS::SyncClient> client_;
};

// The tool's store settings object.
class StoreSettings : public IVariableContainer {
 public:
  bool Attach(QVN::IBase* client) override;
  void Detach() override;
  StoreSetting GetSingleSetting(const std::string& path) { return StoreSetting(path, client_.get()); }
  bool HasClient() const { return static_cast<bool>(client_); }

  // Writes the built-in default tree. On the first refused write the rest is
  // skipped, the failure is reported, and false is returned.
  bool WriteDefaults();

 private:
  KvdPtr<QVN::MS::SyncClient> client_;
};

// The store connection: container, synchronous client and trace manager.
class StoreConnector {
 public:
  ~StoreConnector();
  // Creates the client, logs in (blocking) and attaches the client to the
  // settings object. False on any failure; follow it with Disconnect.
  bool Connect(IVariableContainer* settings, const std::string& address, const std::string& user,
               const std::string& password);
  void Disconnect();
  bool Connected() const { return static_cast<bool>(client_); }

 private:
  KvdPtr<QVN::MS::Container> container_;
  KvdPtr<QVN::MS::SyncClient> client_;
  KvdPtr<QVN::MS::SyncTraceManager> trace_;
  IVariableContainer* settings_ = nullptr;
};


}  // namespace settingstool
