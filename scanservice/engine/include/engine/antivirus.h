// The anti-virus check: one scan of a buffer or a file through a pooled engine
// client, folded into a verdict with details.
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/wire.h"
#include "records/scan_codes.h"

namespace QVN {

class CScanEngineManager;

// The details of an object whose check of the types inside it failed.
inline constexpr char16_t kProhibitedCheckFailed[] =
    u"Impossible to check: the types of the files inside could not be checked";

// Kinds of virus the statistics count: 0 none, 1 known virus, 2 modification,
// 3 unknown virus, 4 adware, 5 dialer, 6 joke, 7 riskware, 8 hacktool.
typedef int32_t VirusType;

class CVirusScanResultImpl {
 public:
  virtual ~CVirusScanResultImpl() = default;
  ScanResult verdict = Clean;
  VirusType virus_type = 0;
  std::u16string details;
  uint32_t engine_bits = 0;
  std::string flag_names;
  // A BadObject the engine stopped at its nesting or size limit while the limit's
  // treat-as-bad switch is off: an object that could not be checked, not a bad one.
  bool unchecked = false;
  // Why a part of the check failed, for the caller's error trace; empty when none did.
  std::u16string error;
};

class CVirusScanResult {
 public:
  CVirusScanResult();
  virtual ~CVirusScanResult();
  CVirusScanResult(const CVirusScanResult&) = delete;
  CVirusScanResult& operator=(const CVirusScanResult&) = delete;

  std::u16string GetDetails() const;
  // "Probably " + text for an unknown virus (virus type 3), else the text.
  void SetDetails(const std::u16string& text);

  CVirusScanResultImpl* operator->() { return impl_; }
  const CVirusScanResultImpl* operator->() const { return impl_; }
  CVirusScanResultImpl& impl() { return *impl_; }

 private:
  CVirusScanResultImpl* impl_;
};

class CVirusScanBufferImpl {
 public:
  virtual ~CVirusScanBufferImpl() = default;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  std::vector<uint8_t>* changed = nullptr;
};

class CVirusScanBuffer {
 public:
  CVirusScanBuffer(const uint8_t* data, uint64_t size, std::vector<uint8_t>* changed);
  virtual ~CVirusScanBuffer();
  CVirusScanBuffer(const CVirusScanBuffer&) = delete;
  CVirusScanBuffer& operator=(const CVirusScanBuffer&) = delete;
  CVirusScanBufferImpl& impl() { return *impl_; }

 private:
  CVirusScanBufferImpl* impl_;
};

// The names of the engine result bits, by value read as a signed number.
const std::map<int32_t, std::string>& ScanFlagNamesTable();

// True when a ";"-terminated object list names a file whose extension is one of
// the ";"-separated types; both lower-cased.
bool ContainsProhibitedType(const std::u16string& objects, const std::u16string& types);

class CAntiVirusManagerImpl {
 public:
  CAntiVirusManagerImpl();
  virtual ~CAntiVirusManagerImpl() = default;

  void SetProhibitedTypes(const std::u16string& types);
  void SetScanOptions(const EngineScanParams& params, bool archives, bool heuristic, bool containers,
                      bool encrypted_bad, bool incomplete_bad, bool packed_bad, bool restricted_bad, bool deep_bad,
                      bool big_bad);
  bool ScanFile(const std::u16string& path, CVirusScanResult& result);
  bool ScanFile(const std::string& path, CVirusScanResult& result);
  bool ScanBuffer(CVirusScanBuffer& buffer, CVirusScanResult& result);

  ScanResult FoldScanFlags(uint32_t bits, std::u16string& message) const;
  // The same; `unchecked` (when given) tells a limit whose treat-as-bad switch is off.
  ScanResult FoldScanFlags(uint32_t bits, std::u16string& message, bool* unchecked) const;
  std::string DescribeScanFlags(uint32_t bits) const;
  static VirusType MapVirusType(int32_t engine_type);

  const EngineScanParams& params() const { return params_; }
  const std::u16string& prohibited_types() const { return prohibited_; }

  // A Clean or Curable result whose objects (the engine's list, as `objects` gives it)
  // name a prohibited type becomes Suspicious. A list that cannot be had, or a check
  // that fails, leaves an object that could not be checked: BadObject, the reason in
  // the result's error for the caller's trace.
  void CheckProhibitedTypes(const std::function<std::u16string()>& objects, CVirusScanResult& result);

 private:
  bool ScanLargeBuffer(CVirusScanBuffer& buffer, CVirusScanResult& result);
  void Fill(CScanEngineManager& engine, CVirusScanResult& result);

  std::map<int32_t, std::string> names_;
  std::u16string prohibited_;
  EngineScanParams params_{};
  mutable boost::shared_mutex options_lock_;
  bool encrypted_bad_ = true, incomplete_bad_ = true, packed_bad_ = true, restricted_bad_ = true, deep_bad_ = true,
       big_bad_ = true;
};

class CAntiVirusManager {
 public:
  CAntiVirusManager();
  virtual ~CAntiVirusManager();
  CAntiVirusManager(const CAntiVirusManager&) = delete;
  CAntiVirusManager& operator=(const CAntiVirusManager&) = delete;

  void SetProhibitedTypes(const std::u16string& types) { impl_->SetProhibitedTypes(types); }
  void SetScanOptions(const EngineScanParams& params, bool archives, bool heuristic, bool containers,
                      bool encrypted_bad, bool incomplete_bad, bool packed_bad, bool restricted_bad, bool deep_bad,
                      bool big_bad) {
    impl_->SetScanOptions(params, archives, heuristic, containers, encrypted_bad, incomplete_bad, packed_bad,
                          restricted_bad, deep_bad, big_bad);
  }
  bool ScanFile(const std::u16string& path, CVirusScanResult& result) { return impl_->ScanFile(path, result); }
  bool ScanFile(const std::string& path, CVirusScanResult& result) { return impl_->ScanFile(path, result); }
  bool ScanBuffer(CVirusScanBuffer& buffer, CVirusScanResult& result) { return impl_->ScanBuffer(buffer, result); }
  ScanResult FoldScanFlags(uint32_t bits, std::u16string& message) const { return impl_->FoldScanFlags(bits, message); }
  ScanResult FoldScanFlags(uint32_t bits, std::u16string& message, bool* unchecked) const {
    return impl_->FoldScanFlags(bits, message, unchecked);
  }
  std::string DescribeScanFlags(uint32_t bits) const { return impl_->DescribeScanFlags(bits); }
  static VirusType MapVirusType(int32_t engine_type) { return CAntiVirusManagerImpl::MapVirusType(engine_type); }
  CAntiVirusManagerImpl& impl() { return *impl_; }

 private:
  CAntiVirusManagerImpl* impl_;
};

// The manager's defaults: the record of a scan made without SetScanOptions.
EngineScanParams DefaultEngineScanParams();

}  // namespace QVN
