// One proxied connection's object: carries each checked request and its response through
// the HTTP engine and holds the verdict. Kept in the firewall context's pFilterContext slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firewall/httpfilt.h"
#include "scanner.h"
#include "web/http_engine.h"
#include "web/temp_file_storage.h"

namespace utils {

class CFilterContext {
 public:
  // What a response step did.
  enum Result {
    kFailed = 0,    // the engine failed; nothing of the piece was written
    kOk = 1,        // the engine took the piece
    kSwitched = 2,  // HTTP switched (101, a tunnel): the engine's output went out, the rest passes
  };

  static CFilterContext* Create(PHTTP_FILTER_CONTEXT pfc);
  static CFilterContext* Get(PHTTP_FILTER_CONTEXT pfc);
  static void Free(PHTTP_FILTER_CONTEXT pfc);

  // A new request: a fresh engine (each request of the connection is followed by the engine
  // alone, so one decided without its response leaves nothing behind).
  bool OnRequest(PHTTP_FILTER_CONTEXT pfc, const char* text, std::size_t length);
  Result OnResponse(PHTTP_FILTER_CONTEXT pfc, const char* data, std::size_t length);
  bool OnEofResponse(PHTTP_FILTER_CONTEXT pfc);

  // account: whose share of the temporary files the request's bodies take.
  void SetClient(const std::string& address, const std::string& user, const std::string& account = std::string());
  void SetTarget(const std::string& host, const std::string& object_name, const std::string& url);
  void SetFromCache(bool v) { from_cache_ = v; }
  bool FromCache() const { return from_cache_; }
  const std::string& Url() const { return url_; }
  const std::string& ClientAddress() const { return client_address_; }
  std::int32_t State() const { return scanner_.State(); }
  // What the scanning service found in the body that decided the state (empty: nothing).
  const std::u16string& Finding() const { return scanner_.Finding(); }
  // Why that body could not be checked (empty: it was checked).
  const std::string& UncheckedReason() const { return scanner_.UncheckedReason(); }
  // Whether a URL check's block applies (false: a method other than GET outside enforce
  // mode, whose body is still scanned).
  void SetUrlBlocks(bool v) { scanner_.SetUrlBlocks(v); }
  // Whether the request's findings go into the verdict cache (a GET's).
  void SetCacheable(bool v) { cacheable_ = v; }
  bool Cacheable() const { return cacheable_; }

  // The engine answered with a block reply or cut the response off during this request.
  bool EngineBlocked() const { return engine_blocked_; }
  // The response was cut off after its head went out, for want of room to hold the rest.
  bool CutShort() const { return cut_short_; }
  // Every body scan of this request completed (at least one) and none failed.
  bool ScannedToEnd() const { return scanner_.CompletedScans() > 0 && scanner_.FailedScans() == 0; }
  // The response was partial (206): its ranges were scanned, not the entity.
  bool PartialResponse() const { return engine_ && engine_->PartialResponse(); }
  // Pieces of the current response the engine took.
  std::uint64_t PiecesTaken() const { return pieces_taken_; }
  // The engine answered the request itself (a failed URL check, or a TRACE or OPTIONS that
  // may go no further): its reply goes to the client.
  bool RequestAnswered() const { return !request_reply_.empty(); }
  void SendRequestReply(PHTTP_FILTER_CONTEXT pfc);
  // The engine is gone after a failure; the next request makes a fresh one.
  void DropEngine() { engine_.reset(); }

 private:
  CFilterContext();
  void NewEngine();
  bool WriteOutput(PHTTP_FILTER_CONTEXT pfc);
  void LogFailure(PHTTP_FILTER_CONTEXT pfc, int line);

  std::string client_address_;
  std::string url_;
  bool from_cache_ = false;
  bool cacheable_ = false;
  CISADataStream stream_;
  http::CTempFileStorage files_;
  CHttpWebFltScanner scanner_;
  std::unique_ptr<http::IDataParser> engine_;
  void NoteBlocks() {
    if (engine_ && engine_->BlockCount() > 0) engine_blocked_ = true;
  }
  bool engine_blocked_ = false;
  bool cut_short_ = false;
  std::vector<char> request_reply_;
  std::uint64_t pieces_taken_ = 0;
  // Bytes of the current response written to the client.
  std::uint64_t sent_ = 0;
  void Send(PHTTP_FILTER_CONTEXT pfc, const char* data, std::size_t length);
  // The response could not be held for its check (no room for its temporary file, the file
  // storage not there): while nothing of it reached the client, the client gets the 503
  // "could not check" reply (to try again later) instead of a reset connection; true then.
  // When its head went out, the connection ends cleanly after what was sent (true), where
  // its framing lets the client see the object end short (else false: it is reset).
  // limit: the bound of the temporary files the response met, if that was the reason.
  bool AnswerNotHeld(PHTTP_FILTER_CONTEXT pfc, const char* limit = nullptr);
};

}  // namespace utils
