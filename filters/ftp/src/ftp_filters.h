// ftpgate's two protocol classes: the control-channel filter of every FTP
// control connection (it owns the session's parser and registers a data-filter
// factory for every announced data connection) and the data-channel filter that
// the factory makes for each data connection (it feeds the parser, keeps held
// downloads in the file storage and asks the scanning service for verdicts).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/isa_filter.h"
#include "ftp_framing.h"
#include "ftp_parser.h"

class CFTPDataFilterImpl;
class CDataFilterFactory;

// {F2E5EE50-030C-11D3-ACD4-00A0C9D7559D}: FTP clients going out (normal direction).
inline constexpr GUID FWX_PROTOCOL_FTP_OUTBOUND = {
    0xF2E5EE50, 0x030C, 0x11D3, {0xAC, 0xD4, 0x00, 0xA0, 0xC9, 0xD7, 0x55, 0x9D}};
// {5CDDC642-932D-4134-A1DB-250574052D00}: a published FTP server (reverse direction).
inline constexpr GUID FWX_PROTOCOL_FTP_PUBLISHED = {
    0x5CDDC642, 0x932D, 0x4134, {0xA1, 0xDB, 0x25, 0x05, 0x74, 0x05, 0x2D, 0x00}};

// What the parser calls on the control connection. It outlives the control
// filter (the parser may be held by data filters after the control connection
// went); calls after the filter closed fail.
class ControlLink : public FTP::FTPConnection, public FTP::FTPParserEvents {
 public:
  explicit ControlLink(CFTPDataFilterImpl* target) : target_(target) {}
  void Detach();
  void SendRequest(const char* data, std::uint32_t length) override;
  void SendResponse(const char* data, std::uint32_t length) override;
  void OnSwitchToActiveMode(FTP::FTPParser* owner, const std::string& address, std::uint32_t port) override;
  void OnSwitchToPassiveMode(FTP::FTPParser* owner, const std::string& address, std::uint32_t port) override;

 private:
  std::mutex lock_;
  CFTPDataFilterImpl* target_;
};

class CFTPDataFilterImpl : public isa::CISADataFilterImpl, private FTP::TimerListener {
 public:
  CFTPDataFilterImpl();
  ~CFTPDataFilterImpl() override;

  HRESULT Init() override;
  HRESULT CompleteAsyncIO(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag) override;
  void Close(bool abortive);

  // For the link.
  void SendRequest(const char* data, std::uint32_t length);
  void SendResponse(const char* data, std::uint32_t length);
  void OnSwitchToActiveMode(const std::string& address, std::uint32_t port);
  void OnSwitchToPassiveMode(const std::string& address, std::uint32_t port);

 private:
  // A read's handling, on the connection's own thread (HandOff).
  HRESULT HandleRead(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag);
  void SendBytes(bool toInternal, const char* data, std::uint32_t length, const char* failure);
  void FlushPending();
  HRESULT SetModeFilter(FwxFirewallEventType type, const unsigned char address[4], std::uint32_t port);
  void TraceUnit(bool request, const std::string& unit);
  // The wait for the server's greeting (GreetingTimeout): a server that accepted the
  // connection and never speaks (its listen queue overflowed and it dropped the
  // connection it had half taken) gets the client a 421 instead of a wait for ever.
  void StartGreetingWait(std::uint32_t seconds);
  void StopGreetingWait(bool fromDestructor = false);
  void OnTimerEvent(std::uint32_t id) override;

  FTP::FTPParser* parser_ = nullptr;
  std::shared_ptr<ControlLink> link_;
  bool serverSpoke_ = false;  // under the processing lock
  std::mutex greetMu_;  // the greeting wait; the heartbeat only tries the processing lock under it
  std::uint32_t greetTimer_ = 0;
  std::uint32_t greetingSeconds_ = 0;
  std::uint32_t greetTicks_ = 0;
  bool greetOver_ = false;  // the greeting came, the wait ended or the filter closed
  std::thread::id greetFiring_;  // the heartbeat's thread while it answers 421 and closes
  bool normal_ = true;
  bool closed_ = true;
  bool initialized_ = false;
  std::condition_variable_any initDone_;
  FTP::ControlFramer clientFramer_{false};
  FTP::ControlFramer serverFramer_{true};
  // While a read is handled on its thread: what passes, not yet written.
  std::thread::id processing_;
  bool pendingToInternal_ = false;
  std::string pending_;
  bool pendingSplit_ = false;
  std::mutex modeLock_;
  vxl::com::ComObject<CDataFilterFactory>* factory_ = nullptr;
  std::string account_;  // the client's, under which its downloads hold their bytes
};

class CFTPScanerDataFilterImpl : public isa::CISADataFilterImpl,
                                 public FTP::FTPDataEvents,
                                 public FTP::FTPDataConnection,
                                 public FTP::FTPFileHandler {
 public:
  CFTPScanerDataFilterImpl();
  ~CFTPScanerDataFilterImpl() override;

  // The session's parser (one reference taken here), before SetSockets.
  void SetParser(FTP::FTPParser* parser);
  // The control connection's client account: the held download's bytes count under it.
  void SetAccount(const std::string& account) { account_ = account; }

  HRESULT Init() override;
  HRESULT CompleteAsyncIO(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag) override;
  void Close(bool afterError);

  bool OnFile(FTP::FTPParser* owner, const std::string& fileName, const std::string& path, std::uint64_t size,
              bool incomplete) override;
  bool OnData(FTP::FTPParser* owner, const std::string& fileName, const char* data, std::uint64_t size,
              bool incomplete) override;
  Unchecked LastVerdictUnchecked() const override { return unchecked_; }
  bool LastVerdictPartUnchecked() const override { return partUnchecked_; }
  std::string LastVerdictUncheckedReason() const override { return uncheckedReason_; }
  bool TakeCured(std::vector<char>* bytes) override;
  void SendData(const char* data, std::uint32_t length) override;
  void Create() override;
  void Remove() override;
  void GetFilePath(std::string& path) override;
  void Append(const char* data, std::uint32_t length) override;
  void ReadFromPos(std::uint64_t position, std::uint64_t length, std::vector<char>& out) override;

 private:
  // A read's handling, on the connection's own thread (HandOff).
  HRESULT HandleRead(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag);
  HRESULT Normal(IFWXIOBuffer* buffer, ULONG_PTR tag);
  HRESULT Reverse(IFWXIOBuffer* buffer, ULONG_PTR tag);
  void Release(const char* data, std::size_t length);
  bool Verdict(bool file, const std::string& fileName, const std::string& path, const char* data, std::uint64_t size,
               bool incomplete);

  FTP::FTPParser* parser_ = nullptr;
  Unchecked unchecked_ = Unchecked::kNo;  // the last verdict: not checked for a passing cause
  bool partUnchecked_ = false;  // the last verdict: a part of a download that could not be checked
  std::string uncheckedReason_;  // the last verdict: why the whole could not be checked
  std::vector<char> cured_;  // the last verdict: the cured bytes of a buffer
  bool hasCured_ = false;
  bool normal_ = true;
  bool closed_ = true;
  bool initialized_ = false;
  std::condition_variable_any initDone_;
  std::u16string source_, destination_;
  std::mutex pathLock_;
  std::u16string filePath_;
  std::string account_;
  std::uint64_t heldOnDisk_ = 0;  // under pathLock_: taken of the road's ledger for the file
  void GiveBackHeld();
  std::vector<char> held_, scratch_;
  std::uint64_t reserve_ = 0;
  // Bytes written toward the client and not yet completed: the parser's sends wait
  // while a window of them is out, so held data never pile up in the firewall.
  HRESULT WriteCounted(IFWXIOBuffer* buffer);
  void WriteDone(IFWXIOBuffer* buffer, bool failed);
  std::mutex sendMu_;
  std::condition_variable sendCv_;
  std::uint64_t outstanding_ = 0;
  bool sendBroken_ = false;
};

using CFTPScanerDataFilter = isa::CISADataFilter<CFTPScanerDataFilterImpl>;

class CDataFilterFactory : public IClassFactory {
 public:
  CDataFilterFactory() = default;
  ~CDataFilterFactory();
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == IID_IClassFactory) ? static_cast<IClassFactory*>(this) : nullptr;
  }
  // Keeps the firewall object, a reference to the parser and the client's account.
  void Init(IFWXFirewall* firewall, FTP::FTPParser* parser, const GUID& protocol, const std::string& account);
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  std::mutex lock_;
  IFWXFirewall* firewall_ = nullptr;
  FTP::FTPParser* parser_ = nullptr;
  GUID protocol_{};
  std::string account_;
};
