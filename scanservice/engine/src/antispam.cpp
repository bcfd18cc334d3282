/*
 * Sends a message buffer or a file to the engine's spam check and folds the answer into a verdict,
 * a score and a details text. Buffers up to 1 MiB travel in the call itself; larger ones are
 * written to a temporary file and take the file path. Both ways borrow an engine client, make sure
 * its spam binding works, try at most twice and end in Store. Options and list sit behind a
 * reader-writer lock shared by the scans. A false return means the check was not made, whatever
 * the result holds.
 */
#include "engine/antispam.h"

#include <boost/thread/locks.hpp>
#include <vector>

#include "engine/engine_manager.h"
#include "engine/temp_files.h"

namespace QVN {
namespace {

constexpr uint64_t kInMemoryLimit = 0x100000;  // 1 MiB

// A pooled client whose spam binding is bound: rebound when its last call failed.
bool SpamUsable(CScanEngineManager& engine) {
  if (!engine.HasClient()) return false;
  vexlor::sp_client_t& s = engine.client()->spam();
  if (s.status() == RPC_S_OK) return true;
  // A binding that still has a handle must be disconnected before it is connected again; if that
  // fails, the client is not used for this attempt.
  if (s.handle() && !s.disconnect()) return false;
  if (!s.connect()) return false;
  return s.status() == RPC_S_OK;
}

// A details buffer's text: up to its first NUL, or all of it.
template <class C>
std::basic_string<C> UpToNul(const std::vector<C>& buffer) {
  size_t n = 0;
  while (n < buffer.size() && buffer[n]) ++n;
  return std::basic_string<C>(buffer.data(), n);
}

// A negative verdict is the engine's answer that it could not check the message (its
// spam checker did not answer): the message could not be checked, never "not spam".
void Store(CSpamScanResult& result, int32_t verdict, uint32_t score) {
  // Verdict -1 with score 80 is stored as BadObject with score 0; verdict 1 with score 80 becomes
  // Spam and keeps the 80.
  result->score = verdict < 0 ? 0 : static_cast<int32_t>(score);
  result->result = verdict > 0 ? Spam : (verdict < 0 ? BadObject : Clean);
}

}  // namespace

void CSpamScanResultImpl::SetDetails(const std::string& narrow) { details = vexlor::FromSystemNarrow(narrow); }

CSpamScanResult::CSpamScanResult() : impl_(new CSpamScanResultImpl) {}
CSpamScanResult::~CSpamScanResult() { delete impl_; }
vexlor::DualText CSpamScanResult::GetDetails() const { return vexlor::DualText(impl_->details); }

CSpamScanBuffer::CSpamScanBuffer(const void* data, uint64_t size, bool unicode) : impl_(new CSpamScanBufferImpl) {
  // Only the caller's pointer is kept, not a copy, so the bytes must stay alive until the last
  // scan of this buffer is over.
  impl_->data = static_cast<const uint8_t*>(data);
  impl_->size = size;
  impl_->unicode = unicode;
}
CSpamScanBuffer::~CSpamScanBuffer() { delete impl_; }

CAntiSpamManager::CAntiSpamManager() : impl_(new CAntiSpamManagerImpl) {}
CAntiSpamManager::~CAntiSpamManager() { delete impl_; }

void CAntiSpamManagerImpl::SetScanOptions(const std::u16string& list, int32_t options) {
  // Scans hold this lock shared during their engine call, so new settings wait for calls under way
  // and no call mixes an old list with new options.
  boost::unique_lock<boost::shared_mutex> lk(lock_);
  list_ = list;
  options_ = options;
}

bool CAntiSpamManagerImpl::ScanBuffer(CSpamScanBuffer& buffer, CSpamScanResult& result) {
  CSpamScanBufferImpl& b = buffer.impl();
  // An empty buffer counts as checked: no client is taken and the result stays as the caller
  // passed it in.
  if (b.size == 0) return true;
  if (b.size > kInMemoryLimit) {
    vexlor::DualText folder = vexlor::GetTempScanFolder();
    vexlor::DualText name = vexlor::MakeTempScanFileName(folder);
    bool written;
    if (b.unicode) {
      // Two bytes make one character, low byte first: 0x41 0x04 becomes 0x0441. An odd last byte
      // is dropped.
      std::vector<char16_t> chars(static_cast<size_t>(b.size / 2));
      for (size_t i = 0; i < chars.size(); ++i)
        chars[i] = static_cast<char16_t>(b.data[2 * i] | (b.data[2 * i + 1] << 8));
      written = vexlor::WriteWholeFileWide(name.wide(), chars);
    } else {
      written = vexlor::WriteWholeFile(name.wide(), std::vector<uint8_t>(b.data, b.data + b.size));
    }
    bool ok = false;
    try {
      if (written) ok = ScanFile(name.wide(), result);
    } catch (...) {
      // The scan's own exception is the one to pass on, so a removal error is swallowed here;
      // after a normal scan the removal below may raise.
      try {
        vexlor::RemoveScanFile(name.wide());
      } catch (...) {
      }
      throw;
    }
    vexlor::RemoveScanFile(name.wide());
    return ok;
  }
  int32_t verdict = 0;
  uint32_t score = 0;
  bool ok = false;
  {
    CScanEngineManager engine;
    // A check that met a hung engine is made once more, after the engine client restarted it.
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    if (attempt > 0 && !(engine.RestartIfHung() && engine.WaitForSE(5))) break;
    if (SpamUsable(engine)) {
      // The lock covers a single attempt, so the restart and the wait before a second one do not
      // hold up SetScanOptions.
      boost::shared_lock<boost::shared_mutex> lk(lock_);
      if (!b.unicode) {
        std::vector<char> details(260, 0);
        std::string list = vexlor::ToSystemNarrow(list_);
        ok = engine.scan(static_cast<uint32_t>(options_), list.c_str(), static_cast<uint32_t>(b.size),
                         reinterpret_cast<const char*>(b.data), &score, details.data(), &verdict);
        result->SetDetails(UpToNul(details));
      } else {
        const uint32_t count = static_cast<uint32_t>(b.size / 2);
        std::u16string text(count, u'\0');
        for (uint32_t i = 0; i < count; ++i)
          text[i] = static_cast<char16_t>(b.data[2 * i] | (b.data[2 * i + 1] << 8));
        std::vector<char16_t> details(260, 0);
        ok = engine.scan(static_cast<uint32_t>(options_), list_.c_str(), count, text.data(), &score, details.data(),
                         &verdict);
        result->details = UpToNul(details);
      }
    }
    }
    if (!ok) {
      verdict = 0;
      score = 0;
      engine.RestartIfHung();  // an engine that answered nothing in time
    }
    Store(result, verdict, score);
  }
  return ok;
}

bool CAntiSpamManagerImpl::ScanFile(const std::u16string& path, CSpamScanResult& result) {
  if (path.empty()) return false;
  std::vector<char16_t> details(260, 0);
  int32_t verdict = 0;
  uint32_t score = 0;
  bool ok = false;
  {
    CScanEngineManager engine;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
      if (attempt > 0 && !(engine.RestartIfHung() && engine.WaitForSE(5))) break;
      if (SpamUsable(engine)) {
        boost::shared_lock<boost::shared_mutex> lk(lock_);
        ok = engine.scan(static_cast<uint32_t>(options_), list_.c_str(), path.c_str(), &score, 259, details.data(),
                         &verdict);
      }
    }
    if (!ok) {
      verdict = 0;
      score = 0;
      // A failed call may have left part of a text in the buffer; clearing it keeps the stored
      // details empty.
      details.assign(260, 0);
      engine.RestartIfHung();
    }
    Store(result, verdict, score);
    result->details = UpToNul(details);
  }
  return ok;
}

}  // namespace QVN
