// The FTP parser of one control session: it sees every client command line and
// every whole server reply (framed by the control filter), holds a RETR back
// until the file's size is known (SIZE, else LIST), passes the PORT and 227
// addresses on, and holds each download's data until they are scanned, then
// releases or blocks them. Shared (counted) by the control filter, the
// data-filter factory and the data filters of the session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ftp_interfaces.h"

namespace FTP {

// The keep-alive heartbeat: once a second in the module (CParserTimer), ticked by
// hand in tests.
class TimerListener {
 public:
  virtual ~TimerListener() = default;
  virtual void OnTimerEvent(std::uint32_t id) = 0;
};
class ParserTimerIfc {
 public:
  virtual ~ParserTimerIfc() = default;
  // ticks 0 never fires.
  virtual std::uint32_t AddListener(TimerListener* listener, std::int32_t ticks, bool repeat) = 0;
  virtual void RemoveListener(std::uint32_t id) = 0;
};

struct ParserSettings {
  std::uint32_t scanningType = 1;  // 0 pre-scanning, 1 post-scanning
  std::uint32_t maxFwdDataPerc = 90;
  std::uint32_t maxMemBuffer = 4194304;
  std::uint32_t dataChunkSize = 65536;
  std::uint32_t keepAliveDataChunk = 1024;
  std::uint32_t keepAliveTimeout = 10;
  std::uint32_t dataAccumulationTime = 5;
  bool enforceModeOn = false;
  bool silentModeOn = false;
  std::uint32_t reservedDataSize = 65536;
  // Seconds the control filter waits for the server's greeting before it answers the
  // client 421 and closes both sides (0: no limit). The parser itself does not use it.
  std::uint32_t greetingTimeout = 30;
};

// Where the session's peers are: a PORT must name the client, a 227 the server.
struct ParserPeers {
  std::string clientIP;
  std::string serverIP;
};

// What the parser needs besides its settings; tests replace the clock, the timer
// and the keep-alive thread.
struct ParserEnvironment {
  ParserTimerIfc* timer = nullptr;                // null: no keep-alive
  std::function<std::uint64_t()> nowMicros;       // null: the steady clock
  bool inlineKeepAlive = false;                   // true: timer events run keep-alive at once
  std::function<void(const std::string&)> trace;  // null: no trace lines
  std::uint32_t listingWaitTicks = 30;            // ticks a listing may take before the RETR goes anyway
  // Post-scanning: the held bytes at which the first scan of what has arrived runs (the
  // next ones at twice the bytes of the last).
  std::uint64_t firstPrefixScan = 1u << 20;
};

enum ParserState : std::int32_t {
  Idle = -1,
  SizeRequested = 0,
  ListRequested = 1,
  Transfer = 2,
  HelpRequested = 3,
  Blocked = 4,
  PassiveRequested = 5,
};

extern const char kAccessDenied[];     // "550 Access is denied. Blocked by Vexlor.\r\n"
extern const char kScanBusy[];         // "450 ...": not checked, the scanning service is busy
extern const char kEngineDown[];       // "451 ...": not checked, the scanning engine is not there
extern const char kServiceDown[];      // "451 ...": not checked, the scanning service is not there
extern const char kBlockedComplete[];  // "226 Blocked by Vexlor.\r\n"
extern const char kTransferComplete[];  // "226 Transfer comlete.\r\n"
extern const char kNoGreeting[];       // "421 ...": the server did not greet in time
extern const char kModeRefused[];      // "504 ...": a MODE other than S, a PORT or EPRT to a port of this system's own services

// Text helpers (also fuzzed alone).
std::uint64_t ConvertSize(const std::string& token);  // throws std::invalid_argument
std::uint64_t FindSizeInListing(const std::string& listing, const std::string& name);
// The HELP reply without REST (every line ending CR LF); throws on an empty text.
std::string FilterHelpReply(const std::string& text);
// "h1,h2,h3,h4,p1,p2" -> dotted address and p1 + 256 * p2; throws on other forms.
void ParseAddress(const std::string& text, std::string* address, std::uint32_t* port);
std::string ExtractLine(const char* data, std::size_t length);
// The command word of a line as servers read it (blanks and tabs before it skipped, upper
// case); throws on a line without one.
std::string ExtractCommand(const std::string& line);
// What follows the command word and the blank after it, without the line end.
std::string CommandArgument(const std::string& line);
// A FEAT reply without the lines that offer MODE Z.
std::string FilterFeatReply(const std::string& reply);
int ReplyCode(const std::string& text);

class FTPDefaultFileHandlerImpl : public FTPFileHandler {
 public:
  ~FTPDefaultFileHandlerImpl() override;
  void Create() override;
  void Remove() override;
  void GetFilePath(std::string& path) override;
  void Append(const char* data, std::uint32_t length) override;
  void ReadFromPos(std::uint64_t position, std::uint64_t length, std::vector<char>& out) override;

 private:
  std::mutex lock_;
  std::string path_;
  int fd_ = -1;
};

class FTPParserImpl : public TimerListener {
 public:
  FTPParserImpl(FTPParser* owner, FTPConnection* connection, FTPParserEvents* events, const ParserSettings& settings,
                const ParserPeers& peers, const ParserEnvironment& env);
  ~FTPParserImpl() override;
  FTPParserImpl(const FTPParserImpl&) = delete;
  FTPParserImpl& operator=(const FTPParserImpl&) = delete;

  // One client command line (as received, with its CR LF): true = forward it.
  bool OnClientCommand(const char* data, std::size_t length);
  // One whole server reply: true = forward it.
  bool OnServerReply(const char* data, std::size_t length);

  // The data side.
  bool OnDataChannelData(const char* data, std::size_t length);
  // The server ended the data stream: a held download completes with what came.
  void OnDataStreamEnd();
  void OnDataConnectionClosed(FTPDataEvents* listener, FTPDataConnection* connection);
  void Attach(FTPDataEvents* listener, FTPDataConnection* connection, FTPFileHandler* handler);
  void SetMoreDataExpected(bool more);
  bool IsBlocked();
  bool IsEnforceMode() const { return settings_.enforceModeOn; }
  std::uint32_t ReservedDataSize() const { return settings_.reservedDataSize; }
  void SetSilent(bool silent) { settings_.silentModeOn = silent; }
  // Keeps an object alive as long as the parser (the control filter's link).
  void SetLink(std::shared_ptr<void> link) { link_ = std::move(link); }
  // A data connection whose data were not for the parser ended.
  void OnPassedTransferEnd();
  void Block();
  // The download could not be held for its check (HoldFailure): its block gets the
  // try-again reply that names why, not the access-denied one.
  // bound: the bound of what is held that the download met (named in the reply).
  void SetHoldFailure(bool unavailable, const std::string& bound = std::string());

  void OnTimerEvent(std::uint32_t id) override;
  // Stops the timers and the keep-alive thread (before the last reference goes).
  void Shutdown();

  // For tests.
  ParserState State();
  std::uint64_t ExpectedSize();
  std::uint64_t ForwardLimit();
  std::uint64_t Delivered();
  std::string FileName();
  bool KeepAliveRegistered();
  bool FileMode();
  void RunKeepAlive() { OnKeepAlive(); }

 protected:
  friend class FTPParser;
  // The data of one download while in Transfer.
  virtual bool ProcessData(const char* data, std::size_t length) = 0;
  virtual void FinishAtEnd() = 0;
  virtual std::uint64_t KeepAliveBound() = 0;

  void Trace(const std::string& line);
  void SendAccessDenied();
  void HandleRetr(const std::string& line);
  void HandleSizeReply(const std::string& text);
  void RequestListing();
  void FinishListing();
  void SendPendingRetr();
  void StartDownload();
  void EndDownloadIfDone();
  void ResetDownload();
  void SendFinal(bool blocked);
  std::uint64_t Now();

  // Held data: the stream from its start, in memory or (beyond MaxMemBuffer) in the file.
  void Store(const char* data, std::size_t length);
  void FlushTailLocked();
  bool Complete() const;
  // true = clean; `whole`: the download has ended, whatever its size, and the scan's
  // action decides. A part's scan that could not be checked sets unchecked_.
  bool Scan(bool whole);
  void Flush(bool blocked, bool finish);
  // Sends the held stream up to `end` (zero bytes instead when `zeros`); ka_ is held.
  void DeliverLocked(std::uint64_t end, bool zeros);
  // Sends the next n held bytes (or n zeros) to the client and counts them as delivered;
  // `piece` is the buffer they pass through.
  void SendHeldLocked(std::uint64_t n, bool zeros, std::vector<char>& piece);
  FTPFileHandler* Handler();
  void StartKeepAliveTimer();
  void StopKeepAliveTimer();
  void OnKeepAlive();
  void KeepAliveWorker();

  FTPParser* owner_;
  std::shared_ptr<void> link_;
  FTPConnection* connection_;
  FTPParserEvents* events_;
  ParserSettings settings_;
  ParserPeers peers_;
  ParserEnvironment env_;

  std::recursive_mutex mu_;  // protocol and download state
  ParserState state_ = Idle;
  std::string pendingRetr_;
  std::string fileName_;
  std::uint64_t expected_ = 0;
  std::uint64_t fwdLimit_ = 0;
  std::string address_;
  std::uint32_t port_ = 0;
  std::string listing_;
  bool listing226_ = false;
  bool listingClosed_ = false;
  std::uint32_t listingTimer_ = 0;
  std::deque<std::string> waitingCommands_;  // client lines while the RETR waits for its size
  bool listingPending_ = false;
  bool featPending_ = false;  // a FEAT waits for its reply  // a LIST, NLST or MLSD was sent since the last PASV, PORT or transfer

  // One download (Transfer).
  bool dataSeen_ = false;      // a data connection carried bytes or ended
  bool dataDone_ = false;      // completed, blocked or reset
  bool ownFinalSent_ = false;  // our 226 (or the server's kept reply) went to the client
  // The server's 1xx to the RETR and our final reply waiting for it: taken under replyMu_
  // too, since the 1xx goes out without mu_ (the data side may hold that while it sends a
  // download to a client that reads nothing before the 1xx).
  std::mutex replyMu_;
  std::atomic<bool> preliminarySeen_{false};
  std::atomic<bool> finalPending_{false};  // our final reply waits for the server's 1xx
  std::atomic<bool> awaitingPreliminary_{false};  // the RETR went: its first reply is awaited
  bool finalBlocked_ = false;
  bool serverFinal_ = false;   // the server's reply to the RETR came
  std::string keptReply_;      // that reply, kept back
  std::deque<std::string> afterFinal_;  // replies after it, kept until ours went
  bool streamEnded_ = false;
  bool moreData_ = true;

  // Held data (keep-alive lock for everything a keep-alive send reads).
  std::mutex ka_;
  std::vector<char> memory_;
  std::vector<char> fileTail_;  // file mode: bytes not yet appended to the file (appends go by 1 MiB)
  bool fileMode_ = false;
  std::uint64_t held_ = 0;       // bytes of the stream received
  std::uint64_t delivered_ = 0;  // bytes of the stream the client has
  std::uint64_t clean_ = 0;      // bytes of the stream a scan found clean (no byte beyond goes out)
  std::uint64_t nextScan_ = 0;   // post-scanning: held bytes at which what has arrived is scanned
  std::uint64_t lastPrefixScan_ = 0;  // when the download began or its last such scan ended
  bool keepAlive_ = false;
  // The last scan's block: not checked for a passing cause (the scanning service busy, no
  // room, a part not there).
  FTPDataEvents::Unchecked unchecked_ = FTPDataEvents::Unchecked::kNo;
  bool partUnchecked_ = false;  // the last scan's "not clean": a part that could not be checked
  std::string holdBound_;  // with kNoRoom: the bound met, when it was one
  std::string uncheckedReason_;  // the last scan's block: why the whole could not be checked
  // The block reply ("550 ..." or "226 ..."), saying why when the file could not be checked.
  std::string BlockReply(const char* code) const;
  enum class HoldFailed { kNo, kNoRoom, kUnavailable } holdFailed_ = HoldFailed::kNo;  // this download's
  FTPDataConnection* data_ = nullptr;
  FTPFileHandler* handler_ = nullptr;
  std::unique_ptr<FTPDefaultFileHandlerImpl> defaultHandler_;
  bool fileCreated_ = false;
  std::set<FTPDataEvents*> listeners_;

  std::mutex errorLock_;
  bool error_ = false;
  std::string errorText_;

  std::mutex timerLock_;
  std::uint32_t timerId_ = 0;
  std::uint64_t lastScan_ = 0;

  // The keep-alive thread.
  std::mutex queueLock_;
  std::condition_variable queueCv_;
  std::deque<std::uint32_t> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

class FTPPreParser : public FTPParserImpl {
 public:
  using FTPParserImpl::FTPParserImpl;

 protected:
  bool ProcessData(const char* data, std::size_t length) override;
  void FinishAtEnd() override;
  std::uint64_t KeepAliveBound() override { return clean_; }
};

class FTPPostParser : public FTPParserImpl {
 public:
  using FTPParserImpl::FTPParserImpl;

 protected:
  bool ProcessData(const char* data, std::size_t length) override;
  void FinishAtEnd() override;
  std::uint64_t KeepAliveBound() override;
  void Finish();
  // What may pass before the verdict on the whole: MaxFwdDataPerc of the size the
  // server claimed (everything in enforce mode, where the data filter holds the end).
  std::uint64_t ReleaseCap() const;
};

// The counted handle the filters share.
class FTPParser {
 public:
  FTPParser(FTPConnection* connection, FTPParserEvents* events, const ParserSettings& settings,
            const ParserPeers& peers = {}, const ParserEnvironment& env = {});
  FTPParser(const FTPParser&) = delete;
  FTPParser& operator=(const FTPParser&) = delete;

  FTPParserImpl* impl() const { return impl_.get(); }
  // Throws "FTPParserImpl* is NULL!" when ScanningType named no variant.
  FTPParserImpl& Impl() const;
  bool ProcessResponse(const char* data, std::size_t length) { return Impl().OnServerReply(data, length); }
  bool IsEnforceMode() const { return Impl().IsEnforceMode(); }
  void SetMoreDataExpected() { Impl().SetMoreDataExpected(true); }
  std::uint32_t ReservedDataSize() const { return Impl().ReservedDataSize(); }

  void AddRef() { refs_.fetch_add(1); }
  // At zero the timers stop and the handle is deleted. Returns the new count.
  long Release();

 private:
  ~FTPParser();
  std::atomic<long> refs_{1};
  std::unique_ptr<FTPParserImpl> impl_;
};

}  // namespace FTP
