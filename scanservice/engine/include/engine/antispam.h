// The anti-spam check: one message through the engine's spam interface.
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <string>

#include "engine/text.h"
#include "records/scan_codes.h"

namespace QVN {

// A result that nothing has filled reads as Clean with score 0, so these values alone cannot tell
// an unscanned message from one that scored 0.
class CSpamScanResultImpl {
 public:
  virtual ~CSpamScanResultImpl() = default;
  // Widens the engine's narrow text with the system code page.
  void SetDetails(const std::string& narrow);
  int32_t result = Clean;  // Spam when the engine's verdict is above 0
  int32_t score = 0;       // as the engine returned it
  std::u16string details;
};

class CSpamScanResult {
 public:
  CSpamScanResult();
  virtual ~CSpamScanResult();
  // The handle holds its state through a raw pointer; a member-wise copy would leave two handles
  // on the same object.
  CSpamScanResult(const CSpamScanResult&) = delete;
  CSpamScanResult& operator=(const CSpamScanResult&) = delete;
  vexlor::DualText GetDetails() const;
  CSpamScanResultImpl* operator->() { return impl_; }
  // Keeps a const handle read-only; a pointer member alone would still let the fields be changed.
  const CSpamScanResultImpl* operator->() const { return impl_; }
  CSpamScanResultImpl& impl() { return *impl_; }

 private:
  CSpamScanResultImpl* impl_;
};

class CSpamScanBufferImpl {
 public:
  virtual ~CSpamScanBufferImpl() = default;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  // size counts bytes in both modes, so 7 bytes of UTF-16 text are 3 characters.
  bool unicode = false;  // UTF-16 text: size / 2 characters, a last odd byte ignored
};

class CSpamScanBuffer {
 public:
  CSpamScanBuffer(const void* data, uint64_t size, bool unicode);
  virtual ~CSpamScanBuffer();
  CSpamScanBuffer(const CSpamScanBuffer&) = delete;
  CSpamScanBuffer& operator=(const CSpamScanBuffer&) = delete;
  // There is no const overload, so code that needs the buffer's fields must take the handle by
  // non-const reference, as ScanBuffer does.
  CSpamScanBufferImpl& impl() { return *impl_; }

 private:
  CSpamScanBufferImpl* impl_;
};

class CAntiSpamManagerImpl {
 public:
  virtual ~CAntiSpamManagerImpl() = default;
  void SetScanOptions(const std::u16string& list, int32_t options);
  bool ScanBuffer(CSpamScanBuffer& buffer, CSpamScanResult& result);
  bool ScanFile(const std::u16string& path, CSpamScanResult& result);

 private:
  int32_t options_ = 0;
  std::u16string list_;
  // A shared mutex cannot be copied, which makes this class non-copyable without deleted members.
  boost::shared_mutex lock_;
};

// Adds no behaviour of its own to the calls: each one goes straight to the implementation, and its
// bool comes back unchanged.
class CAntiSpamManager {
 public:
  CAntiSpamManager();
  virtual ~CAntiSpamManager();
  CAntiSpamManager(const CAntiSpamManager&) = delete;
  CAntiSpamManager& operator=(const CAntiSpamManager&) = delete;
  void SetScanOptions(const std::u16string& list, int32_t options) { impl_->SetScanOptions(list, options); }
  bool ScanBuffer(CSpamScanBuffer& buffer, CSpamScanResult& result) { return impl_->ScanBuffer(buffer, result); }
  bool ScanFile(const std::u16string& path, CSpamScanResult& result) { return impl_->ScanFile(path, result); }

 private:
  CAntiSpamManagerImpl* impl_;
};

}  // namespace QVN
