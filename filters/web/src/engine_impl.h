// The engine's own classes: message states (the parser), check results, the entity walk
// and its decoders, and the protocol processor.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "grammars/http_codes.h"
#include "web/block_page.h"
#include "web/http_engine.h"
#include "web/message_storage.h"

namespace http {

class CHttpEngineImpl;

// The verdict flags of one message.
struct CHttpCheckResultImpl {
  int not_well_formed = 0;
  std::string text;
  bool blocked = false;
  bool threat = false;
  bool failed = false;
  bool busy = false;  // a failed scan that the scanning service refused as busy
  bool undecodable = false;  // a content coding that could not be decoded to its end
  std::string limit;  // the decoding limit the message met ("total", "ratio"), if any
  bool found = false;      // the threat is a find of the anti-virus check
  bool unchecked = false;  // the threat is an object the anti-virus check could not check
  std::string unchecked_reason;  // why, as the engine says it
};

// What the decoders of one message may still write: every decoded byte of the message (its
// transfer decoding, every content coding of every part and level) is counted against the
// total and the ratio to the bytes received. Decided before a byte is written.
class DecodeBudget {
 public:
  DecodeBudget() = default;
  DecodeBudget(const CHttpLimits& limits, std::uint64_t received);
  // The bytes a decoder may still write.
  std::uint64_t Left() const { return used_ >= allowed_ ? 0 : allowed_ - used_; }
  // Counts n bytes about to be written; false (nothing counted) when they do not fit.
  bool Take(std::uint64_t n);
  std::uint64_t Used() const { return used_; }
  // The message met the bound: "total" or "ratio" (empty while within it).
  const char* Exceeded() const { return exceeded_; }

 private:
  std::uint64_t allowed_ = ~std::uint64_t(0);
  std::uint64_t used_ = 0;
  const char* limit_name_ = "total";
  const char* exceeded_ = "";
};

}  // namespace http

// "text" followed by the line in double quotes, backslashes doubled, control bytes and
// bytes from 0x80 as \xx.
std::string QuoteLine(const char* data, std::size_t length);
inline std::string QuoteLine(const std::vector<char>& v) { return QuoteLine(v.data(), v.size()); }

bool IsEmptyLine(const std::vector<char>& line);

// One message being parsed.
class CHttpMessageState : public CHttpTransferEncodingCodes {
 public:
  enum ParseState : std::int32_t {
    StartLine = 0,
    Headers = 1,
    HeaderLine = 2,
    PartHeaders = 3,
    PartHeaderLine = 4,
    PartEnd = 5,
    FirstBoundary = 6,
    NextBoundary = 7,
    PartData = 8,
    ChunkSize = 9,
    Body = 10,
    ChunkEnd = 11,
    Trailers = 12,
    Complete = 13,
    Discard = 14,
  };
  enum BodyMode : std::int32_t {
    None = 0,
    Chunked = 1,
    ContentLength = 2,
    MultipartByteranges = 3,
    UntilClose = 4,
  };

  CHttpMessageState(http::CHttpEngineImpl& engine, std::shared_ptr<CMessageStorage> storage);
  virtual ~CHttpMessageState() = default;

  virtual void Consume(const char* data, std::size_t length) = 0;
  virtual bool IsRequest() const = 0;
  // True when the line buffer holds a recognised start line; false: wait for more.
  virtual bool ParseStartLine(bool line_complete) = 0;
  virtual void OnHeadersComplete() = 0;
  void OnPartHeadersComplete();
  virtual bool IsPassThrough() const = 0;

  // One step over the bytes buffered for this direction.
  void Step();
  // The message without its transfer codings, and whether it is incomplete.
  std::pair<std::shared_ptr<CMessageStorage>, bool> GetDecodedMessage();
  // The decoding budget of the last GetDecodedMessage pass; the scan's walk goes on with it.
  http::DecodeBudget decode_budget;
  // Sent on chunked: a transfer coding was listed and the version is 1.1 or higher.
  bool SendChunked() const;

  ParseState parse_state = StartLine;
  std::vector<char> line;
  std::vector<char> next_line;
  std::vector<char> start_line;
  std::shared_ptr<CMessageStorage> storage;
  BodyMode body_mode = UntilClose;
  std::vector<std::int32_t> transfer_codings;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> te_spans;
  std::uint32_t major = 0, minor = 0;
  std::uint64_t chunk_remaining = 0;
  std::uint64_t content_length = 0;
  std::uint64_t part_remaining = 0;
  bool content_length_seen = false;
  bool content_range_seen = false;
  bool content_type_seen = false;
  bool transfer_encoding_seen = false;
  // A request whose framing a recipient could read otherwise (a length and a transfer
  // coding, lengths that differ, a length or coding that cannot be read, a bare CR):
  // answered 400, never forwarded.
  bool framing_refused = false;
  bool host_seen = false;
  bool max_forwards_exhausted = false;
  bool partial_response = false;
  // A request's Range field; a response's Content-Range field (outside a multipart body).
  bool range_field = false;
  bool multipart_body = false;
  std::vector<char> media_type, media_subtype, boundary;
  std::vector<char> host;
  std::string url;
  bool head = false;
  bool direction_not_processed = false;
  bool pass_unscanned = false;
  std::uint64_t trailer_bytes = 0;
  // The protocols of the Upgrade fields (lower case), and whether Connection names upgrade.
  std::vector<std::string> upgrade;
  bool connection_upgrade = false;

  // Partial sends of a collected response.
  bool head_sent = false;
  std::uint64_t body_sent = 0;
  std::uint64_t size_at_last_partial = 0;
  unsigned partial_sends = 0;
  DWORD tick = 0;
  bool forwarded = false;  // pass-through: head already forwarded

  http::CHttpCheckResultImpl check;

 protected:
  http::CHttpEngineImpl& engine_;

  bool ReadLine(std::vector<char>& into);
  std::size_t ReadRaw(char* buffer, std::size_t maximum);
  void CheckLine(const std::vector<char>& l, const char* what);
  void CommonHeadersComplete();

 private:
  void StepHeaderLines(bool part);
  void ApplyHeaderRules(std::vector<char>& l);
  void ApplyPartHeaderRules(std::vector<char>& l);
  void StepBoundary();
  void StepRaw(std::uint64_t& remaining, ParseState next);
};

class CHttpRequestState : public CHttpMessageState {
 public:
  using CHttpMessageState::CHttpMessageState;
  void Consume(const char* data, std::size_t length) override;
  bool IsRequest() const override { return true; }
  bool ParseStartLine(bool line_complete) override;
  void OnHeadersComplete() override;
  bool IsPassThrough() const override { return direction_not_processed || pass_unscanned; }

  std::vector<char> target;
  std::string method;
  bool connect = false;
};

class CHttpResponseState : public CHttpMessageState {
 public:
  using CHttpMessageState::CHttpMessageState;
  void Consume(const char* data, std::size_t length) override;
  bool IsRequest() const override { return false; }
  bool ParseStartLine(bool line_complete) override;
  void OnHeadersComplete() override;
  // A partial response is collected and scanned like any other (range by range).
  bool IsPassThrough() const override { return direction_not_processed || pass_unscanned; }

  std::vector<char> status;
  bool connect = false;
  bool switching = false;  // a 101, read to the end of its head before it is judged
  bool range_status = false;  // a 206
  bool range_asked = false;   // the request had a Range field
  bool dropped = false;    // a 101 to a request that asked for no such upgrade: not passed on
};

// What the entity walk hands its leaves to.
class CHttpMessageScanner_Base {
 public:
  virtual void ScanLeaf(CMessageStorage& storage, std::uint64_t begin, std::uint64_t end) = 0;
  virtual void MarkNotWellFormed() = 0;
  virtual void MarkUndecodable() = 0;
  // The message met one of the decoding limits ("total", "ratio").
  virtual void MarkLimit(const char*) {}
  virtual void Log(const std::string&) {}

 protected:
  ~CHttpMessageScanner_Base() = default;
};

// Reads entity headers, removes content codings for the scan, follows message/* and
// multipart/* bodies and hands each leaf to the scanner.
class CHttpMessageChecker : public CHttpContentEncodingCodes {
 public:
  struct EntityInfo {
    bool content_type_seen = false;
    std::vector<char> type, subtype, boundary;
    std::vector<std::int32_t> codings;
  };

  // budget: what the decoders of this message may still write (shared with its transfer
  // decoding).
  CHttpMessageChecker(bool request, CHttpMessageScanner_Base& scanner, const http::CHttpLimits& limits,
                      http::DecodeBudget& budget)
      : request_(request), scanner_(scanner), limits_(limits), budget_(budget) {}

  void CheckEntity(const std::shared_ptr<CMessageStorage>& storage, std::uint64_t begin,
                   std::uint64_t end, unsigned depth = 0);

 private:
  void ProcessEntityHeader(const std::vector<char>& header, EntityInfo& info);
  void SplitMultipart(const std::shared_ptr<CMessageStorage>& storage, std::uint64_t begin,
                      std::uint64_t end, const std::vector<char>& boundary, unsigned depth);

  bool request_;
  CHttpMessageScanner_Base& scanner_;
  const http::CHttpLimits& limits_;
  http::DecodeBudget& budget_;
};

namespace http {

// Body coding modes of the decoder.
enum BodyCoding : std::int32_t {
  bcIdentity = 0,
  bcChunked = 1,
  bcGzip = 2,
  bcCompress = 3,
  bcDeflate = 4,
  bcBrotli = 5,
  bcZstd = 6,
};

// A coding that failed part-way: what was decoded before the failure, for the scan.
class partial_decode_exception : public CMessageStorage::decode_exception {
 public:
  partial_decode_exception(const std::string& message, std::shared_ptr<CMessageStorage> decoded)
      : CMessageStorage::decode_exception(message), decoded_(std::move(decoded)) {}
  const std::shared_ptr<CMessageStorage>& decoded() const { return decoded_; }

 private:
  std::shared_ptr<CMessageStorage> decoded_;
};

// Decodes [begin, end) of the source (its body) into a new storage holding copies of the
// source's header block and trailer section. Identity (and unknown modes) return the
// source. second: the input ended before the coding's end. A content coding that fails
// after some bytes were decoded throws partial_decode_exception with them.
std::pair<std::shared_ptr<CMessageStorage>, bool> DecodeBody(
    const std::shared_ptr<CMessageStorage>& source, std::uint64_t begin, std::uint64_t end,
    std::int32_t mode, std::uint64_t max_decoded, DecodeBudget* budget = nullptr);

class ChunkedBodyDecoder {
 public:
  enum State : std::int32_t { SizeStart, Size, Extension, SizeCR, Data, DataEnd, DataCR, Done };
  // True when the input ended exactly after the last chunk.
  bool Decode(CMessageStorage& source, std::uint64_t begin, std::uint64_t end,
              CMessageStorage& destination, std::uint64_t max_decoded, DecodeBudget* budget = nullptr);
  void Feed(char byte, CMessageStorage& destination);

 private:
  State state_ = SizeStart;
  std::uint64_t value_ = 0;
};

struct RequestSummary {
  bool head = false;
  bool connect = false;
  bool reply_ready = false;
  std::vector<char> reply;
  bool close_after = false;
  std::string url;
  std::vector<char> host;
  bool pass_unscanned = false;
  // The protocols the request asked to upgrade to (empty: no upgrade asked).
  std::vector<std::string> upgrade;
  // The request asked for a range (its Range field).
  bool range = false;
};

class CHttpMessageScannerImpl : public CHttpMessageScanner_Base {
 public:
  CHttpMessageScannerImpl(IScanner& scanner, CHttpCheckResultImpl& result, const std::string& name)
      : scanner_(scanner), result_(result), name_(name) {}
  void ScanLeaf(CMessageStorage& storage, std::uint64_t begin, std::uint64_t end) override;
  void MarkNotWellFormed() override { result_.not_well_formed = 1; }
  void MarkUndecodable() override { result_.undecodable = true; }
  void MarkLimit(const char* which) override { result_.limit = which; }

 private:
  IScanner& scanner_;
  CHttpCheckResultImpl& result_;
  const std::string& name_;
};


class CHttpEngineImpl : public IDataParser {
 public:
  CHttpEngineImpl(IDataStream& stream, IScanner& scanner, IFileStorage& files, TickSource ticks,
                  const CHttpLimits& limits);
  ~CHttpEngineImpl() override;

  DWORD Run() override;
  DWORD EndResponse() override;
  unsigned BlockCount() const override { return blocks_; }
  bool PartialResponse() const override { return partial_; }
  bool CutShortShows() const override;

  // For the message states.
  DWORD Now() const { return ticks_(); }
  const CHttpLimits& Limits() const { return limits_; }
  IDataStream& Stream() { return stream_; }
  std::deque<RequestSummary>& Queue() { return queue_; }
  void MarkStarted() { confirmed_ = true; }
  void OnRequestHead(CHttpRequestState& request);
  void OnRequestData(CHttpRequestState& s, const char* data, std::size_t length);
  void OnResponseData(CHttpResponseState& s, const char* data, std::size_t length);
  void HoldLargeBodyInFile(CHttpMessageState& s, std::size_t n);
  void QueueReply(bool request_side, std::vector<char> reply);
  bool CheckRequestUrl();
  bool ScanMessage(bool request_side, bool partial, const std::shared_ptr<CMessageStorage>& message);
  std::vector<char> MakeBlockReply(bool request_side);
  int GetVerdict(bool request_side);
  [[noreturn]] void Disconnect();
  CHttpRequestState& Request() { return *request_; }
  CHttpResponseState& Response() { return *response_; }

 private:
  DWORD RunStep();
  DWORD GetWaitTime();
  DWORD GetPartialSendTimeout();
  void OnRequestComplete();
  void OnResponseComplete();
  void SendPartialResponse();
  void NewRequestState();
  void NewResponseState();
  std::string BuildRequestUrl(const CHttpRequestState& r);
  void FlushHeldBack();
  void WriteClient(const char* d, std::size_t n) { stream_.WriteA(d, n); }
  void WriteClient(const std::vector<char>& v) {
    if (!v.empty()) stream_.WriteA(v.data(), v.size());
  }
  void WriteClient(const std::string& s) {
    if (!s.empty()) stream_.WriteA(s.data(), s.size());
  }
  void WriteServer(const std::vector<char>& v) {
    if (!v.empty()) stream_.WriteB(v.data(), v.size());
  }
  static void ToClient(void* self, const char* d, std::size_t n);
  static void ToServer(void* self, const char* d, std::size_t n);

  IDataStream& stream_;
  IScanner& scanner_;
  IFileStorage& files_;
  TickSource ticks_;
  CHttpLimits limits_;
  std::deque<RequestSummary> queue_;
  char held_[360];
  std::uint64_t held_sent_ = 0;
  std::uint64_t held_fill_ = 0;
  DWORD held_tick_ = 0;
  DWORD creation_tick_ = 0;
  bool confirmed_ = false;
  unsigned blocks_ = 0;
  bool partial_ = false;
  std::unique_ptr<CHttpRequestState> request_;
  std::unique_ptr<CHttpResponseState> response_;
};

}  // namespace http
