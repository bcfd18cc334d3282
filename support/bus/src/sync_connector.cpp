/*
 * Connects a settings object to the store's client interface and writes single values through that
 * client. Connect creates the container, logs the client in, hands it to the settings object and
 * then fetches the trace manager; Disconnect undoes this, settings first. The setters return the
 * object for chaining and throw when a write fails.
 */
#include "support/ms_sync_connector.h"

#include <stdexcept>

namespace {

[[noreturn]] void ThrowNotWritten(const char* type, const std::string& path, std::uint32_t rc) {
  throw std::runtime_error(std::string("Single setting value can not be written. Type: ") + type +
                           "; Path: " + path + "; RC = " + std::to_string(rc));
}

}  // namespace

bool MSSyncConnectorImpl::Connect(IVariableContainer* settings, const char* address, const char* user,
                                  const char* password) {
  // A second connect first ends the old session and binding.
  if (m_client || m_settings) Disconnect();
  m_container.Attach(CreateContainer());
  if (!m_container) return false;
  if (!QueryContainer(m_container.Get(), QVN::MS::IID_SyncClient, m_client)) return false;
  // A result of 0 means logged in; null arguments are sent as empty strings.
  if (m_client->Connect(address ? address : "", user ? user : "", password ? password : "") != 0) {
    m_client->Disconnect();
    return false;
  }
  // Only a settings object that took the client is unbound later.
  if (!settings || !settings->BindApplicationGroup(m_client.Get())) return false;
  m_settings = settings;
  return QueryContainer(m_container.Get(), QVN::MS::IID_SyncTraceManager, m_trace);
}

void MSSyncConnectorImpl::Disconnect() {
  // The settings object lets go of the client while m_client still holds it.
  if (m_settings) m_settings->Unbind();
  m_settings = nullptr;
  m_trace.Reset();
  if (m_client) m_client->Disconnect();
  m_client.Reset();
  m_container.Reset();
}

ms_sync_single_setting::ms_sync_single_setting(QVN::MS::SyncClient* client, const std::string& path)
    : m_path(path) {
  m_client.Assign(client);
}

ms_sync_single_setting& ms_sync_single_setting::SetInt32(std::int32_t value) {
  // Without a client rc stays 0, so the test of m_client below is what makes the write fail; the
  // text then ends in "RC = 0".
  const std::uint32_t rc = m_client ? m_client->SetInt32Value(m_path.c_str(), value, m_option) : 0;
  if (!m_client || rc != 0) ThrowNotWritten("Int32", m_path, rc);
  return *this;
}

ms_sync_single_setting& ms_sync_single_setting::SetBoolean(bool value) {
  const std::uint32_t rc = m_client ? m_client->SetBooleanValue(m_path.c_str(), value ? 1 : 0, m_option) : 0;
  if (!m_client || rc != 0) ThrowNotWritten("Boolean", m_path, rc);
  return *this;
}

ms_sync_single_setting& ms_sync_single_setting::SetString(const std::string& value) {
  const std::uint32_t rc = m_client ? m_client->SetStringValue(m_path.c_str(), value.c_str(), m_option) : 0;
  if (!m_client || rc != 0) ThrowNotWritten("String", m_path, rc);
  return *this;
}
