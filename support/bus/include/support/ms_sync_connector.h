// The store client connection used when settings are synchronised with the
// central server: a synchronous client of libconfclient.so bound to the
// settings object that addresses variables by path, and the accessor that
// writes typed values by path through it.
#pragma once

#include <cstdint>
#include <string>

#include "confclient/confclient.h"
#include "support/kvd_ptr.h"
#include "support/mb_connector.h"

class MSSyncConnectorImpl {
 public:
  MSSyncConnectorImpl() = default;
  ~MSSyncConnectorImpl() { Disconnect(); }
  MSSyncConnectorImpl(const MSSyncConnectorImpl&) = delete;
  MSSyncConnectorImpl& operator=(const MSSyncConnectorImpl&) = delete;

  // Opens the client and logs in; the settings object gets the client in its
  // BindApplicationGroup. Answers false on any failure (nothing is bound then).
  bool Connect(IVariableContainer* settings, const char* address, const char* user, const char* password);
  void Disconnect();

  QVN::MS::SyncClient* GetClient() const { return m_client.Get(); }
  QVN::MS::SyncTraceManager* GetTraceManager() const { return m_trace.Get(); }

 private:
  CKVDPtr<QVN::MS::Container> m_container;
  CKVDPtr<QVN::MS::SyncClient> m_client;
  CKVDPtr<QVN::MS::SyncTraceManager> m_trace;
  IVariableContainer* m_settings = nullptr;
};

// Writes one variable by path with write option 16. Failures throw
// std::runtime_error "Single setting value can not be written. Type: <type>;
// Path: <path>; RC = <code>" (code 0 when no client is held).
class ms_sync_single_setting {
 public:
  static constexpr std::uint32_t kWriteOption = 16;

  ms_sync_single_setting(QVN::MS::SyncClient* client, const std::string& path);

  ms_sync_single_setting& SetInt32(std::int32_t value);
  ms_sync_single_setting& SetBoolean(bool value);
  ms_sync_single_setting& SetString(const std::string& value);

  const std::string& GetPath() const { return m_path; }

 private:
  std::string m_path;
  std::uint32_t m_option = kWriteOption;
  CKVDPtr<QVN::MS::SyncClient> m_client;
};
