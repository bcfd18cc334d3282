#include "store_settings.h"

#include <cstdlib>
#include <stdexcept>

#include "default_tree.h"
#include "tool_log.h"

namespace settingstool {

StoreSetting::StoreSetting(std::string path, QVN::MS::SyncClient* client)
    : path_(std::move(path)), client_(client, true) {}

void StoreSetting::Fail(const char* type, std::uint32_t rc) const {
  throw std::runtime_error(std::string("Single setting value can not be written. Type: ") + type +
                           "; Path: " + path_ + "; RC = " + std::to_string(rc));
}

StoreSetting& StoreSetting::SetInt32(std::int32_t value) {
  std::uint32_t rc = 0;
  if (client_ && (rc = client_->SetInt32Value(path_.c_str(), value, attributes_)) == 0) return *this;
  Fail("Int32", rc);
}

StoreSetting& StoreSetting::SetUInt32(std::uint32_t value) {
  std::uint32_t rc = 0;
  if (client_ && (rc = client_->SetUInt32Value(path_.c_str(), value, attributes_)) == 0) return *this;
  Fail("UInt32", rc);
}

StoreSetting& StoreSetting::SetBoolean(bool value) {
  std::uint32_t rc = 0;
  if (client_ && (rc = client_->SetBooleanValue(path_.c_str(), value ? 1 : 0, attributes_)) == 0) return *this;
  Fail("Boolean", rc);
}

StoreSetting& StoreSetting::SetString(const std::string& utf8) {
  std::uint32_t rc = 0;
  if (client_ && (rc = client_->SetStringValue(path_.c_str(), utf8.c_str(), attributes_)) == 0) return *this;
  Fail("String", rc);
}

StoreSetting& StoreSetting::SetPassword(const std::string& utf8) {
  std::uint32_t rc = 0;
  if (client_ && (rc = client_->SetPasswordValue(path_.c_str(), utf8.c_str(), attributes_)) == 0) return *this;
  Fail("Password", rc);
}

void StoreSetting::SetAttributes(std::uint32_t attributes) {
  std::uint32_t rc = 0;
  if (client_) {
    attributes_ = attributes;
    rc = client_->SetAttributes(path_.c_str(), attributes);
    if (rc == 0) return;
  }
  throw std::runtime_error("Single setting attributes can not be written. Path: " + path_ +
                           "; RC = " + std::to_string(rc) + "; ATTR = " + std::to_string(attributes));
}

bool StoreSettings::Attach(QVN::IBase* client) {
  auto* sync = dynamic_cast<QVN::MS::SyncClient*>(client);
  if (sync != client_.get()) {
    client_.Reset();
    if (sync) client_ = KvdPtr<QVN::MS::SyncClient>(sync, true);
  }
  return static_cast<bool>(client_);
}

void StoreSettings::Detach() { client_.Reset(); }

bool StoreSettings::WriteDefaults() {
  try {
    WriteTree(*this, DefaultTree());
    return true;
  } catch (const std::exception& e) {
    Report(e.what());
  } catch (...) {
    Report("Unknown Error.");
  }
  return false;
}

StoreConnector::~StoreConnector() {
  trace_.Reset();
  client_.Reset();
  container_.Reset();
}

bool StoreConnector::Connect(IVariableContainer* settings, const std::string& address, const std::string& user,
                             const std::string& password) {
  container_.Adopt(CreateContainer());
  if (!container_) return false;
  QVN::IBase* out = nullptr;
  if (container_->GetInterface(QVN::MS::IID_SyncClient, &out) != 0 || !out) return false;
  client_.Adopt(static_cast<QVN::MS::SyncClient*>(out));
  if (client_->Connect(address.c_str(), user.c_str(), password.c_str()) != 0) return false;
  settings_ = settings;
  if (settings_ && !settings_->Attach(client_.get())) return false;
  out = nullptr;
  if (container_->GetInterface(QVN::MS::IID_SyncTraceManager, &out) != 0 || !out) return false;
  trace_.Adopt(static_cast<QVN::MS::SyncTraceManager*>(out));
  return true;
}

void StoreConnector::Disconnect() {
  if (settings_) settings_->Detach();
  trace_.Reset();
  if (client_) {
    client_->Disconnect();
    client_.Reset();
  }
  container_.Reset();
}


}  // namespace settingstool
