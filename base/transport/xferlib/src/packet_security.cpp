#include "xferlib/packet_security.h"

namespace QVN {
namespace KVD {

SecurityContextImpl::SecurityContextImpl(TRANSFERLIB::Connection* connection) { Set(connection); }

SecurityContextImpl::~SecurityContextImpl() { Set(nullptr); }

void SecurityContextImpl::Set(TRANSFERLIB::Connection* connection) {
  if (connection) connection->AddRef();
  TRANSFERLIB::Connection* old;
  {
    std::lock_guard<std::mutex> g(lock_);
    old = connection_;
    connection_ = connection;
  }
  if (old) old->Release();
}

std::uint32_t SecurityContextImpl::Encrypt(std::string& data) { return Transform(data, true); }

std::uint32_t SecurityContextImpl::Decrypt(std::string& data) { return Transform(data, false); }

std::uint32_t SecurityContextImpl::Transform(std::string& data, bool encrypt) {
  std::lock_guard<std::mutex> g(lock_);
  if (!connection_) return TRANSFERLIB::kNotConnected;
  TRANSFERLIB::Data* out = nullptr;
  const auto len = static_cast<std::uint32_t>(data.size());
  std::uint32_t r = encrypt ? connection_->Encrypt(data.data(), len, &out) : connection_->Decrypt(data.data(), len, &out);
  if (r == TRANSFERLIB::kOk && !out) r = TRANSFERLIB::kFailure;
  if (r == TRANSFERLIB::kOk) data.assign(out->GetData(), out->GetSize());
  if (out) out->Release();
  return r;
}

}  // namespace KVD
}  // namespace QVN
