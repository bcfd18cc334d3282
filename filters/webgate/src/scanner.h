// The web filter's road to the scanning service: URL checks and body scans through
// IVXLScanService, and the verdict state of the last call.
#pragma once

#include <cstdint>
#include <string>

#include "scanservice/scan_service.h"
#include "support/component_holder.h"
#include "web/http_engine.h"
#include "webgate_utils.h"

class CISAHttpScanner : public http::IScanner {
 public:
  CISAHttpScanner();

  using http::IScanner::ScanAsBuff;
  using http::IScanner::ScanAsFile;
  bool CheckURL(const std::string& url, bool& trusted, bool& blocked) override;
  bool ScanAsBuff(const char* data, std::size_t length, const std::string& name, bool& filtered,
                  bool& infected) override;
  bool ScanAsFile(const char16_t* path, std::uint64_t size, const std::string& name, bool& filtered,
                  bool& infected) override;
  bool LastFailureBusy() const override { return busy_; }
  bool LastUnchecked() const override { return unchecked_; }
  std::string LastUncheckedReason() const override { return unchecked_reason_; }
  // The last scan's finding as the scanning service wrote it (empty: none), which it can
  // act on again when the verdict cache answers the same object.
  const std::u16string& LastFinding() const { return last_finding_; }
  // Has the scanning service act on a remembered finding again, as on the scan's (its
  // incident, event and counts); nothing is scanned. True when the call failed.
  bool ActOnFinding(const std::u16string& finding);
  void SetPrefixScan(bool prefix) override { prefix_ = prefix; }

  void SetClient(const std::u16string& client) { client_ = client; }
  void SetServer(const std::u16string& server) { server_ = server; }
  void SetObjectName(const std::string& name) { object_name_ = name; }
  void SetDirection(bool from_server) { from_server_ = from_server; }
  const std::u16string& Client() const { return client_; }
  const std::u16string& Server() const { return server_; }

 protected:
  // The scanning service this process shares (or the tests' stand-in); throws HRXEx when
  // it cannot be activated.
  vxl::com::ComPtr<IVXLScanService> Service();
  // The executed-scanning mask of the last body scan (0 when none ran or it failed).
  unsigned LastExecuted() const { return last_executed_; }
  bool PrefixScan() const { return prefix_; }
  // A URL check whose block the filter does not apply (its trust it does).
  void SetUrlTrustOnly(bool v) { url_trust_only_ = v; }

 private:
  bool CheckUrlTrust(const std::string& url, bool& trusted, bool& blocked);
  bool Scan(const char* data, std::size_t length, const char16_t* path, std::uint64_t size, const std::string& name,
            bool& filtered, bool& infected);

  std::u16string client_;
  std::u16string server_;
  std::string object_name_;
  bool from_server_ = true;
  unsigned last_executed_ = 0;
  bool busy_ = false;  // the last call failed as busy
  bool unchecked_ = false;  // the last scan's anti-virus answer: could not be checked
  std::string unchecked_reason_;  // and why, as the engine says it
  std::u16string last_finding_;
  bool prefix_ = false;     // scanning a prefix of a body still arriving
  bool url_trust_only_ = false;
};

// Keeps the last outcome as the verdict state; counts the body scans that completed and
// the calls that failed, so the filter knows whether a response was scanned to its end.
class CHttpWebFltScanner : public CISAHttpScanner {
 public:
  using CISAHttpScanner::ScanAsBuff;
  using CISAHttpScanner::ScanAsFile;
  bool CheckURL(const std::string& url, bool& trusted, bool& blocked) override;
  bool ScanAsBuff(const char* data, std::size_t length, const std::string& name, bool& filtered,
                  bool& infected) override;
  bool ScanAsFile(const char16_t* path, std::uint64_t size, const std::string& name, bool& filtered,
                  bool& infected) override;

  std::int32_t State() const { return state_; }
  // false: a URL check's block is no verdict (the body is scanned); trust still applies.
  void SetUrlBlocks(bool v) {
    url_blocks_ = v;
    SetUrlTrustOnly(!v);
  }
  void SetState(std::int32_t s) {
    state_ = s;
    finding_.clear();
    decided_unchecked_reason_.clear();
  }
  unsigned CompletedScans() const { return completed_scans_; }
  unsigned FailedScans() const { return failed_scans_; }
  void ResetCounts() { completed_scans_ = failed_scans_ = 0; }
  // The finding that decided the state (empty: none, or the URL check's block).
  const std::u16string& Finding() const { return finding_; }
  // Why the object that decided the state could not be checked (empty: it was checked).
  const std::string& UncheckedReason() const { return decided_unchecked_reason_; }

 private:
  void AfterScan(bool failed, bool filtered, bool infected);

  std::int32_t state_ = Unchecked;
  std::u16string finding_;
  std::string decided_unchecked_reason_;
  bool url_blocks_ = true;
  unsigned completed_scans_ = 0;
  unsigned failed_scans_ = 0;
};

namespace webgate {
// Tests: a service used in place of the components host's (null: the host's again).
void SetScanServiceOverride(IVXLScanService* service);
}  // namespace webgate
