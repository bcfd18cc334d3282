// The protocol processor: pairs responses with requests, checks URLs, collects, scans and
// forwards messages, answers TRACE/OPTIONS itself, and sends long responses in parts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine_impl.h"
#include "grammars/http_grammars.h"
#include "grammars/parse.h"

namespace http {

namespace {

// The head ends inside an open paragraph that kPageFoot closes, so the reason put between them may
// close that paragraph and open another, as the kReason texts do.
const char kPageHead[] =
    "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
    "<html><head>\r\n"
    "<title>URL is blocked by Vexlor</title>\r\n"
    "<style type=\"text/css\">\r\n"
    "p{font-size:16px; color:#515151; font-family:Segoe UI; text-indent:30px;}\r\n"
    "</style>\r\n"
    "</head><body>\r\n"
    "<h1 style=\"font-size:30px; color:#515151; font-family:Segoe UI Bold;\">URL is blocked by "
    "Vexlor</h1>\r\n"
    "\r\n"
    "<p>Reason: ";

const char kPageFoot[] =
    "</p>\r\n"
    "<hr>\r\n"
    "\r\n"
    "<address style=\"font-size:17px; color:#515151; font-family:Segoe UI Italic; "
    "text-indent:30px;\">Resources are blocked by Vexlor for Microsoft ISA Server and Forefront "
    "TMG</address>\r\n"
    "</body></html>\r\n";

// GetTickCount counts milliseconds in 32 bits and wraps after about 49.7 days. Ages are therefore
// taken by unsigned DWORD subtraction, which stays right across one wrap: 5 - 0xFFFFFFFB gives 10.
DWORD DefaultTicks() { return GetTickCount(); }

}  // namespace

const char* const kReasonPolicy =
    "Vexlor is set to block access to resources in accordance with a firewall security policy of "
    "your organization.</p><p>If you consider resources reliable, please contact your system "
    "administrator.";
const char* const kReasonThreat =
    "Vexlor detected a threat.</p><p>If you believe that this website is safe to visit, please "
    "contact your system administrator.";
const char* const kReasonCorrupted =
    "The data might be corrupted. Vexlor is set to block access to resources that cannot be "
    "checked.</p><p>If you consider resources reliable, please contact your system administrator.";
const char* const kReasonInternal =
    "Vexlor could not check this website due to a firewall internal error.</p><p>Vexlor is set to "
    "block access to resources it is unable to check, please contact your system administrator.";
const char* const kReasonUnknown =
    "Vexlor could not check this website due to an unknown error.</p><p>Vexlor is set to block "
    "access to resources it is unable to check, please contact your system administrator.";

// The text is cut to 200 bytes before it is escaped, so an entity is never split, and the result
// can be longer than 200. Control characters become blanks, which keeps a line break in the
// engine's text from reaching the reply.
std::string UncheckedReason(const std::string& why) {
  // The engine's text, made safe for the page and the status line that carry it.
  std::string shown;
  for (char ch : why.substr(0, 200)) {
    // Where char is signed, a byte of 0x80 or more is negative and would pass the test for values
    // below 0x20. The cast keeps UTF-8 text from being blanked out.
    const unsigned char u = static_cast<unsigned char>(ch);
    if (ch == '<') shown += "&lt;";
    else if (ch == '>') shown += "&gt;";
    else if (ch == '&') shown += "&amp;";
    else if (ch == '"') shown += "&quot;";
    else shown += u < 0x20 || u == 0x7F ? ' ' : ch;
  }
  while (!shown.empty() && (shown.back() == ' ' || shown.back() == '.')) shown.pop_back();
  // Nothing is left after the trim when the text held only blanks, control characters and periods.
  // The trim also keeps the period added below from doubling one that the engine wrote.
  if (shown.empty()) shown = "the object could not be scanned";
  return "Vexlor could not check this object: " + shown +
         ".</p><p>Vexlor is set to block access to resources it is unable to check, please contact your system "
         "administrator.";
}

// The reason goes in as it stands, so text from elsewhere must be escaped first, as
// UncheckedReason does.
std::string BlockPage(const std::string& reason) { return kPageHead + reason + kPageFoot; }

std::string BlockReply(const std::string& reason) {
  const std::string page = BlockPage(reason);
  // Content-Length counts the bytes of the page alone, so the page has to be built before the
  // head.
  return "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nContent-Type: text/html\r\n\r\n" + page;
}

std::string BusyReply() {
  const std::string page = BlockPage(kReasonInternal);
  return "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nContent-Type: text/html\r\n\r\n" + page;
}

// ---- leaves -------------------------------------------------------------------------------

void CHttpMessageScannerImpl::ScanLeaf(CMessageStorage& storage, std::uint64_t begin, std::uint64_t end) {
  // Leaves shorter than 20 bytes are not scanned and leave result_ as it was. The order of the
  // tests matters: with end before begin the unsigned difference would wrap to a huge length.
  if (end <= begin || end - begin < 20) return;
  const std::uint64_t length = end - begin;
  // begin and end are offsets into the whole message, prefix first, so the body starts at p. With
  // a prefix of 300 bytes, message offset 350 is body offset 50.
  const std::uint64_t p = storage.Prefix().size();
  bool failed;
  const bool threat_before = result_.threat;
  const bool whole_body = begin == p && end == p + storage.BodySize();
  // Each scan says what it found in its leaf alone: a finding in one leaf stands whatever
  // the leaves scanned after it say.
  bool blocked = false, threat = false;
  // ScanAsFile gets a file name and size but no offsets, so a large leaf that is only part of the
  // body is covered by scanning the whole file.
  if ((storage.InFile() && whole_body) || length >= CMessageStorage::kMemoryLimit) {
    if (!storage.InFile()) storage.MoveToFile();
    const auto& file = storage.File();
    failed = scanner_.ScanAsFile(file->GetName(), file->GetFileSize(), name_, blocked, threat);
  } else if (!storage.InFile() && begin >= p && end <= p + storage.BodySize()) {
    // A leaf wholly inside a body held in memory is scanned in place, without a copy.
    failed = scanner_.ScanAsBuff(storage.MemoryBody().data() + (begin - p), static_cast<std::size_t>(length),
                                 name_, blocked, threat);
  } else {
    std::vector<char> copy(static_cast<std::size_t>(length));
    // CopyRange returns how many bytes it copied, and the buffer shrinks to that count so that no
    // zero filler is scanned as content.
    copy.resize(storage.CopyRange(begin, end, copy.data()));
    failed = scanner_.ScanAsBuff(copy, name_, blocked, threat);
  }
  result_.blocked = result_.blocked || blocked;
  result_.threat = result_.threat || threat;
  if (failed) {
    result_.failed = true;
    if (scanner_.LastFailureBusy()) result_.busy = true;
  }
  if (result_.threat && !threat_before) {
    if (scanner_.LastUnchecked()) {
      result_.unchecked = true;
      result_.unchecked_reason = scanner_.LastUncheckedReason();
    } else {
      result_.found = true;
    }
  }
}

// ---- engine -------------------------------------------------------------------------------

CHttpEngineImpl::CHttpEngineImpl(IDataStream& stream, IScanner& scanner, IFileStorage& files,
                                 TickSource ticks, const CHttpLimits& limits)
    : stream_(stream), scanner_(scanner), files_(files),
      ticks_(ticks ? std::move(ticks) : TickSource(&DefaultTicks)), limits_(limits) {
  // The clock is read here, so ticks_ must already be set by the initializer list. creation_tick_
  // later times the check for a server that does not speak HTTP.
  creation_tick_ = held_tick_ = Now();
  NewRequestState();
  NewResponseState();
}

CHttpEngineImpl::~CHttpEngineImpl() = default;

// The old state is destroyed, so any reference taken from request_ before this call is dead
// afterwards. RunStep returns right after calling it for that reason. NewResponseState works the
// same way.
void CHttpEngineImpl::NewRequestState() {
  request_ = std::make_unique<CHttpRequestState>(*this, std::make_shared<CMessageStorageImpl>(files_));
}

void CHttpEngineImpl::NewResponseState() {
  response_ = std::make_unique<CHttpResponseState>(*this, std::make_shared<CMessageStorageImpl>(files_));
}

// Leaves by exception, so code after a call does not run. Run catches it and resets both states.
void CHttpEngineImpl::Disconnect() { throw net_planned_disconnect_exception(); }

// Repeats RunStep until it has nothing to do at once, then returns the milliseconds to wait. A
// protocol switch is not handled here and goes on to the caller.
DWORD CHttpEngineImpl::Run() {
  try {
    for (;;) {
      const DWORD wait = RunStep();
      if (wait != 0) return wait;
    }
  } catch (const net_planned_disconnect_exception&) {
    NewRequestState();
    NewResponseState();
    return 0xFFFFFFFFu;
  }
}

// Marks the current response as complete whatever its parse state, and lets Run finish it through
// the usual path.
DWORD CHttpEngineImpl::EndResponse() {
  response_->parse_state = CHttpMessageState::Complete;
  return Run();
}

// Does one piece of work per call, and returns 0 to be called again at once or else a wait in
// milliseconds. The order of the steps is the priority: finished messages are handled before more
// bytes are read, and client bytes are read before server bytes.
DWORD CHttpEngineImpl::RunStep() {
  const DWORD now = Now();
  CHttpRequestState& rq = *request_;
  CHttpResponseState& rs = *response_;
  // 1. one held-back byte
  if (held_sent_ < held_fill_ && static_cast<DWORD>(now - held_tick_) > 9999) {
    // One byte goes out at most every ten seconds, so a client waiting on a slow response still
    // sees progress while the rest of the tail stays held.
    WriteClient(held_ + held_sent_, 1);
    ++held_sent_;
    held_tick_ = now;
  }
  // 2. a reply of our own, in turn
  if (rs.parse_state == CHttpMessageState::StartLine && !queue_.empty() && queue_.front().reply_ready) {
    // The reply waits until it is first in the queue and no response is under way, so replies
    // reach the client in the order of the requests. The summary is moved out before the pop,
    // which destroys the queue's element.
    RequestSummary s = std::move(queue_.front());
    queue_.pop_front();
    WriteClient(s.reply);
    if (s.close_after) Disconnect();
    return 0;
  }
  // 3.
  if ((rq.parse_state == CHttpMessageState::Discard && rs.parse_state == CHttpMessageState::StartLine &&
       queue_.empty()) ||
      rs.parse_state == CHttpMessageState::Discard)
    Disconnect();
  // 4.
  if (rq.parse_state == CHttpMessageState::Complete) {
    OnRequestComplete();
    NewRequestState();
    return 0;
  }
  // 5.
  if (rs.parse_state == CHttpMessageState::Complete) {
    OnResponseComplete();
    // Tested after OnResponseComplete, so the client has the 2xx answer to its CONNECT before the
    // tunnel starts, and before NewResponseState, which destroys rs.
    if (rs.connect && rs.status.size() == 3 && rs.status[0] == '2') throw protocol_switch_exception(true);
    NewResponseState();
    return 0;
  }
  // 6.
  if (stream_.AvailableA() > 0) {
    rq.Step();
    return 0;
  }
  // 7.
  const bool response_reads = rs.parse_state != CHttpMessageState::Discard &&
                              (rs.parse_state != CHttpMessageState::StartLine || !queue_.empty());
  // Between responses, server bytes are read only when a queued request is there to pair them
  // with.
  if (response_reads && stream_.AvailableB() > 0) {
    rs.Step();
    return 0;
  }
  // 8. is the server speaking HTTP at all?
  if (!confirmed_ && !response_reads && stream_.AvailableB() > 0) {
    const DWORD age = now - creation_tick_;
    // The server's first bytes get a second to form a line. At an age of 250 the caller is told to
    // come back in 750.
    if (age < 1000) return 1000 - age;
    std::vector<char> l;
    const bool complete = stream_.ReadLineB(l);
    if (!l.empty()) {
      // The line is only looked at. It goes back into the stream so that the response parser, or
      // whoever takes over after a protocol switch, sees each byte.
      stream_.PushBackB(l.data(), l.size());
      grammars::status_line_t st;
      const auto r = grammars::ParseStatusLine(l.data(), l.data() + l.size(), st);
      (void)complete;
      if (r != grammars::StartLineResult::kMatched) throw protocol_switch_exception(false);
      confirmed_ = true;
      return 0;
    }
  }
  return GetWaitTime();
}

// Gives the time, counted from response_->tick, after which a part of the stored body may be sent.
// 0xFFFFFFFF means no such time, as there is no body under way.
DWORD CHttpEngineImpl::GetPartialSendTimeout() {
  const auto st = response_->parse_state;
  if (st == CHttpMessageState::StartLine || st == CHttpMessageState::Headers ||
      st == CHttpMessageState::HeaderLine || st == CHttpMessageState::Complete)
    return 0xFFFFFFFFu;
  // The wait grows by a quarter with each part sent, and the cap of 30 bounds the power at about
  // 807,000 ms.
  const unsigned n = std::min(response_->partial_sends, 30u);
  const std::uint64_t s = response_->storage->BodySize();
  const std::uint64_t a = static_cast<std::uint64_t>(1000.0 * std::pow(1.25, n));
  // The second bound follows the size. With 10 parts sent and 500,000 bytes stored, a is 9313 and
  // b is 6000, so the wait is 6000 ms. As b never exceeds 601,000, the result fits a DWORD.
  const std::uint64_t b = 1000 + std::min<std::uint64_t>(s / 100, 600000);
  return static_cast<DWORD>(std::min(a, b));
}

DWORD CHttpEngineImpl::GetWaitTime() {
  DWORD t = GetPartialSendTimeout();
  DWORD elapsed = Now() - response_->tick;
  // A part is sent only if the body has grown since the last attempt, as scanning the same bytes
  // again would bring nothing new. The timeout and the elapsed time are then read again, because
  // the call changes both.
  if (t != 0xFFFFFFFFu && t < elapsed && response_->storage->BodySize() > response_->size_at_last_partial) {
    SendPartialResponse();
    t = GetPartialSendTimeout();
    elapsed = Now() - response_->tick;
  }
  const bool held_done = held_sent_ >= held_fill_;
  if (t == 0xFFFFFFFFu) return held_done ? 0xFFFFFFFFu : 1000;
  const DWORD r = t > elapsed ? t - elapsed : 0;
  // Waits are never shorter than a second: with t at 5000, an elapsed 1200 gives 3800, but 4500
  // gives 1000 and not 500. While bytes are held back the wait is exactly 1000, so that RunStep
  // gets to release them.
  return (r > 999 && held_done) ? r : 1000;
}

// The parse state decides where the bytes go: start line, prefix for headers, body, or suffix for
// trailers. Once the message is marked forwarded, body and trailer bytes go straight to the server
// and are not stored.
void CHttpEngineImpl::OnRequestData(CHttpRequestState& s, const char* data, std::size_t n) {
  switch (s.parse_state) {
    case CHttpMessageState::StartLine:
      s.start_line.insert(s.start_line.end(), data, data + n);
      return;
    case CHttpMessageState::Headers:
    case CHttpMessageState::HeaderLine:
      s.storage->AppendPrefix(data, n);
      if (s.storage->Prefix().size() > limits_.max_header_block)
        throw CHttpProtocolViolation("Header block too long");
      return;
    case CHttpMessageState::Discard:
      return;
    case CHttpMessageState::Trailers:
      if (s.forwarded)
        stream_.WriteB(data, n);
      else
        s.storage->AppendSuffix(data, n);
      return;
    default:
      if (s.forwarded) {
        stream_.WriteB(data, n);
        return;
      }
      HoldLargeBodyInFile(s, n);
      s.storage->AppendBody(data, n);
      return;
  }
}

// A body whose declared length is past the memory part would move to its file after its
// first 500,000 bytes; it goes there from its first byte instead, so that no connection
// keeps half a megabyte of heap (and its copy into the file) for a body the file holds anyway.
// The first piece of the body: its declared length is this piece and what remains after it.
void CHttpEngineImpl::HoldLargeBodyInFile(CHttpMessageState& s, std::size_t n) {
  // A body size of zero marks the first piece. If 4,096 bytes arrive and 595,904 remain, the sum
  // is the declared 600,000.
  if (s.body_mode == CHttpMessageState::ContentLength && !s.storage->InFile() && s.storage->BodySize() == 0 &&
      s.content_length + n > CMessageStorage::kMemoryLimit)
    s.storage->MoveToFile();
}

void CHttpEngineImpl::OnResponseData(CHttpResponseState& s, const char* data, std::size_t n) {
  switch (s.parse_state) {
    case CHttpMessageState::StartLine:
      s.start_line.insert(s.start_line.end(), data, data + n);
      return;
    case CHttpMessageState::Headers:
    case CHttpMessageState::HeaderLine:
      s.storage->AppendPrefix(data, n);
      if (s.storage->Prefix().size() > limits_.max_header_block)
        throw CHttpProtocolViolation("Header block too long");
      return;
    case CHttpMessageState::Discard:
      return;
    case CHttpMessageState::Trailers:
      if (s.forwarded)
        WriteClient(data, n);
      else
        s.storage->AppendSuffix(data, n);
      return;
    default:
      if (s.forwarded) {
        WriteClient(data, n);
        return;
      }
      HoldLargeBodyInFile(s, n);
      s.storage->AppendBody(data, n);
      // The timer is also checked as data arrives, because a steady stream may keep Run from
      // reaching GetWaitTime.
      if (GetPartialSendTimeout() < static_cast<DWORD>(Now() - s.tick)) SendPartialResponse();
      return;
  }
}

// On the request side the reply is queued behind earlier requests, and Discard makes OnRequestData
// drop whatever else the client sends. On the response side it is written at once and the call
// does not return, since Disconnect throws.
void CHttpEngineImpl::QueueReply(bool request_side, std::vector<char> reply) {
  if (request_side) {
    request_->parse_state = CHttpMessageState::Discard;
    RequestSummary s;
    s.reply_ready = true;
    s.close_after = true;
    s.reply = std::move(reply);
    queue_.push_back(std::move(s));
    return;
  }
  response_->parse_state = CHttpMessageState::Discard;
  WriteClient(reply);
  Disconnect();
}

std::string CHttpEngineImpl::BuildRequestUrl(const CHttpRequestState& r) {
  const std::string target(r.target.begin(), r.target.end());
  std::size_t i = 0;
  while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '+' ||
                               target[i] == '-' || target[i] == '.'))
    ++i;
  if (i > 0 && target.compare(i, 3, "://") == 0) return target;
  std::string url = "http://";
  url.append(r.host.begin(), r.host.end());  // without a Host, the (empty) destination address
  if (target.empty() || target[0] != '/') url += '/';
  url += target;
  return url;
}

void CHttpEngineImpl::OnRequestHead(CHttpRequestState& r) {
  if (r.max_forwards_exhausted && (r.method == "TRACE" || r.method == "OPTIONS")) {
    static const char kBody[] = "Vexlor HTTP scanner\r\n";
    unsigned major = r.major, minor = r.minor;
    // The reply's version is held to what HTTP/1 allows: 2.0 is answered as 1.1, 1.0 as 1.1, and
    // 0.9 keeps its number.
    if (r.major > 1) {
      major = 1;
      minor = 1;
    } else if (r.major == 1) {
      minor = std::max(r.minor, 1u);
    }
    char text[160];
    const int n = std::snprintf(text, sizeof text,
                                "HTTP/%u.%u 200 OK\r\nContent-length: %u\r\nContext-type: text/plain\r\n\r\n%s",
                                major, minor, static_cast<unsigned>(sizeof kBody - 1), kBody);
    QueueReply(true, std::vector<char>(text, text + n));
    return;
  }
  // A CONNECT target names a host and port, not a path, so it is checked as it was received.
  r.url = r.connect ? std::string(r.target.begin(), r.target.end()) : BuildRequestUrl(r);
  if (!CheckRequestUrl()) QueueReply(true, MakeBlockReply(true));
}

// Only a blocked URL returns false. A failed check is kept in r.check, which GetVerdict reads when
// the request is scanned.
bool CHttpEngineImpl::CheckRequestUrl() {
  CHttpRequestState& r = *request_;
  const bool failed = scanner_.CheckURL(r.url, r.pass_unscanned, r.check.blocked);
  r.check.failed = failed;
  // A URL check the busy (or hung, past its call's deadline) service did not answer gets the
  // "try again later" page, as a body scan does.
  if (failed && scanner_.LastFailureBusy()) r.check.busy = true;
  return !r.check.blocked;
}

int CHttpEngineImpl::GetVerdict(bool request_side) {
  const CHttpCheckResultImpl& c = request_side ? request_->check : response_->check;
  return (c.blocked || c.threat || c.not_well_formed || c.failed || c.undecodable) ? 2 : 0;
}

// Runs the checker over the whole message, from offset 0 to its size. Findings collect in the
// check of the request or response state, so they carry over from one partial scan to the next.
bool CHttpEngineImpl::ScanMessage(bool request_side, bool partial, const std::shared_ptr<CMessageStorage>& message) {
  CHttpMessageState& state = request_side ? static_cast<CHttpMessageState&>(*request_)
                                          : static_cast<CHttpMessageState&>(*response_);
  CHttpMessageScannerImpl scanner(scanner_, state.check, state.url);
  CHttpMessageChecker checker(request_side, scanner, limits_, state.decode_budget);
  const bool prefix = partial && !request_side;
  // Prefix mode is set on the shared scanner, so it must be switched off on every way out,
  // including an exception that is passed on.
  if (prefix) scanner_.SetPrefixScan(true);
  try {
    checker.CheckEntity(message, 0, message->Size());
  } catch (const CMessageStorage::decode_exception&) {
    state.check.failed = true;
  } catch (...) {
    if (prefix) scanner_.SetPrefixScan(false);
    throw;
  }
  if (prefix) scanner_.SetPrefixScan(false);
  const int verdict = GetVerdict(request_side);
  // A body still arriving is not yet decodable to its end, nor is a failure final.
  if (partial && !request_side) state.check.failed = state.check.undecodable = false;
  return verdict != 2;
}

// Each call counts one block, so it should be made once per refused message.
std::vector<char> CHttpEngineImpl::MakeBlockReply(bool request_side) {
  ++blocks_;
  const CHttpCheckResultImpl& c = request_side ? request_->check : response_->check;
  // An object the anti-virus check could not check (and found nothing in) says why.
  const std::string unchecked = UncheckedReason(c.unchecked_reason);
  // The first match wins: policy goes before threat, and threat before damage or failure. The
  // unchecked text is used only when no scan reported a real finding.
  const char* reason = c.blocked ? kReasonPolicy
                       : c.threat && c.unchecked && !c.found ? unchecked.c_str()
                       : c.threat ? kReasonThreat
                       : c.not_well_formed || c.undecodable ? kReasonCorrupted
                       : c.failed ? kReasonInternal
                                  : kReasonUnknown;
  // Unchecked only because the scanning service was busy: the same page, as "try again later".
  const bool busy = !c.blocked && !c.threat && !c.not_well_formed && !c.undecodable && c.failed && c.busy;
  std::string reply = busy ? BusyReply() : BlockReply(reason);
  // A message refused for its decoding limits says which one it met.
  if (!c.blocked && !c.threat && c.undecodable && !c.limit.empty()) {
    const std::string field = std::string("X-Vexlor-Limit: ") +
                              (c.limit == "ratio" ? "HttpMaxDecodedRatio" : "HttpMaxDecodedTotalMB") + "\r\n";
    // The field goes right after the status line, whose end is the first line break in the reply.
    reply.insert(reply.find("\r\n") + 2, field);
  }
  return std::vector<char>(reply.begin(), reply.end());
}

// WriteBodyTo takes a plain function and a pointer, so self carries the engine. Stream side A is
// the client and side B the server.
void CHttpEngineImpl::ToClient(void* self, const char* d, std::size_t n) {
  static_cast<CHttpEngineImpl*>(self)->stream_.WriteA(d, n);
}

void CHttpEngineImpl::ToServer(void* self, const char* d, std::size_t n) {
  static_cast<CHttpEngineImpl*>(self)->stream_.WriteB(d, n);
}

// Every path queues one summary, which is what a later response is paired with. A refused request
// gets a summary with its reply ready, and nothing of it is written to the server here.
void CHttpEngineImpl::OnRequestComplete() {
  CHttpRequestState& r = *request_;
  RequestSummary s;
  s.head = r.head;
  s.connect = r.connect;
  s.url = r.url;
  s.host = r.host;
  s.pass_unscanned = r.pass_unscanned;
  if (r.connection_upgrade) s.upgrade = r.upgrade;
  s.range = r.range_field;
  if (r.IsPassThrough()) {
    queue_.push_back(std::move(s));
    return;
  }
  if (r.storage->Empty()) {
    WriteServer(r.start_line);
    queue_.push_back(std::move(s));
    return;
  }
  auto decoded = r.GetDecodedMessage();
  if (decoded.first->Empty()) {
    WriteServer(r.start_line);
  } else if (ScanMessage(true, false, decoded.first)) {
    // The decoded copy serves only for scanning. The server gets the start line and the stored
    // prefix, body and suffix, in that order.
    WriteServer(r.start_line);
    WriteServer(r.storage->Prefix());
    r.storage->WriteBodyTo(0, r.storage->BodySize(), this, &ToServer);
    WriteServer(r.storage->Suffix());
  } else {
    s.reply_ready = true;
    s.close_after = true;
    s.reply = MakeBlockReply(true);
  }
  queue_.push_back(std::move(s));
}

// Tells whether the client can notice an early close: it has the head, and chunked coding or a
// Content-Length shows that bytes are missing.
bool CHttpEngineImpl::CutShortShows() const {
  const CHttpResponseState& r = *response_;
  return r.head_sent && (r.SendChunked() || r.content_length_seen);
}

// The bytes from held_sent_ up to held_fill_ are still owed to the client. Those before held_sent_
// went out singly from RunStep and must not be repeated.
void CHttpEngineImpl::FlushHeldBack() {
  if (held_sent_ < held_fill_) WriteClient(held_ + held_sent_, static_cast<std::size_t>(held_fill_ - held_sent_));
  held_sent_ = held_fill_ = 0;
}

void CHttpEngineImpl::OnResponseComplete() {
  CHttpResponseState& r = *response_;
  FlushHeldBack();
  if (r.dropped) return;
  if (r.partial_response) partial_ = true;
  if (r.forwarded) return;
  if (r.storage->Empty()) {
    if (!r.head_sent) WriteClient(r.start_line);
    return;
  }
  auto decoded = r.GetDecodedMessage();
  // Unlike a request, a response goes out in its decoded form, so body_sent counts bytes of this
  // message and not of r.storage.
  CMessageStorage& msg = *decoded.first;
  if (msg.Empty()) {
    if (!r.head_sent) WriteClient(r.start_line);
    return;
  }
  // QueueReply for the response side throws, so the code after this block runs only for a message
  // that passed.
  if (!ScanMessage(false, false, decoded.first)) {
    if (r.head_sent) {
      // MakeBlockReply does the counting otherwise. With the head already sent, no page can
      // follow, so the connection just ends.
      ++blocks_;
      QueueReply(false, std::vector<char>());
    } else {
      QueueReply(false, MakeBlockReply(false));
    }
  }
  const bool chunked = r.SendChunked();
  if (!r.head_sent) {
    WriteClient(r.start_line);
    if (chunked) WriteClient(std::string("Transfer-Encoding: chunked\r\n"));
    WriteClient(msg.Prefix());
    r.head_sent = true;
  }
  // Only what the partial sends have not covered is left. The comparison keeps the unsigned
  // subtraction from wrapping if the decoded body is shorter than body_sent.
  const std::uint64_t m = msg.BodySize() > r.body_sent ? msg.BodySize() - r.body_sent : 0;
  if (m > 0) {
    if (chunked) {
      char size[32];
      const int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(m));
      WriteClient(size, static_cast<std::size_t>(n));
    }
    msg.WriteBodyTo(r.body_sent, m, this, &ToClient);
    if (chunked) WriteClient("\r\n", 2);
    r.body_sent += m;
  }
  // With decoded.second set, the final chunk is left out, and a chunked body without it counts as
  // incomplete to the client.
  if (chunked && !decoded.second) {
    WriteClient("0\r\n", 3);
    if (msg.Suffix().empty())
      WriteClient("\r\n", 2);
    else
      WriteClient(msg.Suffix());
  }
}

// Scans what has arrived so far and, if it passes, sends the part not yet sent, except for a short
// tail kept in held_.
void CHttpEngineImpl::SendPartialResponse() {
  CHttpResponseState& r = *response_;
  // Time and size are noted before the early returns, so an attempt that sends nothing also starts
  // a new wait.
  r.tick = Now();
  r.size_at_last_partial = r.storage->BodySize();
  if (r.IsPassThrough() || r.storage->Empty()) return;
  ++r.partial_sends;
  auto decoded = r.GetDecodedMessage();
  CMessageStorage& msg = *decoded.first;
  if (msg.Empty()) return;
  if (!ScanMessage(false, true, decoded.first)) {
    // The check is shared with later scans of this response, so a mark left standing here would
    // count against them too.
    CHttpCheckResultImpl& c = r.check;
    if (c.threat && c.unchecked && !c.found && !c.blocked && !c.not_well_formed) {
      // What has arrived could not be checked as it stands (an archive cut short, a
      // limit reached): nothing more of it goes out, and the verdict on the whole decides.
      c.threat = c.unchecked = false;
      return;
    }
    if (r.head_sent) {
      ++blocks_;
      QueueReply(false, std::vector<char>());
    } else {
      QueueReply(false, MakeBlockReply(false));
    }
  }
  const bool chunked = r.SendChunked();
  if (!r.head_sent) {
    WriteClient(r.start_line);
    if (chunked) WriteClient(std::string("Transfer-Encoding: chunked\r\n"));
    WriteClient(msg.Prefix());
  }
  const std::uint64_t m = msg.BodySize() > r.body_sent ? msg.BodySize() - r.body_sent : 0;
  if (m > 0) {
    // The old tail must go first: it precedes the new bytes, and in chunked coding it ends the
    // previous chunk.
    FlushHeldBack();
    // CopyRange counts from the start of the message and WriteBodyTo from the start of the body,
    // so the prefix size is added here.
    const std::uint64_t base = msg.Prefix().size() + r.body_sent;
    if (chunked) {
      char size[32];
      const int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(m));
      WriteClient(size, static_cast<std::size_t>(n));
      // For m = 1000 the size line says 3e8, 642 bytes are written and 358 are held. The two bytes
      // of the chunk's line end bring the held tail to 360, the same most as without chunks.
      const std::uint64_t k = std::min<std::uint64_t>(m, 358);
      msg.WriteBodyTo(r.body_sent, m - k, this, &ToClient);
      msg.CopyRange(base + m - k, base + m, held_);
      held_[k] = '\r';
      held_[k + 1] = '\n';
      held_fill_ = k + 2;
    } else {
      const std::uint64_t k = std::min<std::uint64_t>(m, 360);
      msg.WriteBodyTo(r.body_sent, m - k, this, &ToClient);
      msg.CopyRange(base + m - k, base + m, held_);
      held_fill_ = k;
    }
    held_sent_ = 0;
    // Held bytes count as sent here, so the next part starts after them. FlushHeldBack or RunStep
    // delivers them.
    r.body_sent += m;
  }
  r.head_sent = true;
  // The timer starts again after the scan and the writes, so the time they took does not shorten
  // the next wait.
  r.tick = Now();
}

std::unique_ptr<IDataParser> CreateHttpEngine(IDataStream& stream, IScanner& scanner, IFileStorage& files,
                                              TickSource ticks, const CHttpLimits& limits) {
  return std::make_unique<CHttpEngineImpl>(stream, scanner, files, std::move(ticks), limits);
}

}  // namespace http
