#include "filter_context.h"

#include <new>
#include <exception>

#include "mail/charset.h"
#include "settings.h"
#include "web/block_page.h"
#include "web/message_storage.h"
#include "support/hrx.h"
#include "webgate_utils.h"

namespace utils {

namespace {
const char16_t kSource[] = u".\\FilterContext.cpp";

void WriteToClient(PHTTP_FILTER_CONTEXT pfc, const char* data, std::size_t length) {
  while (length > 0) {
    DWORD n = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    if (!pfc->WriteClient(pfc, const_cast<char*>(data), &n, 0)) {
      log_connection_error(pfc, GetLastError());
      return;
    }
    if (n == 0) return;
    data += n;
    length -= n;
  }
}
}  // namespace

CFilterContext::CFilterContext() = default;

CFilterContext* CFilterContext::Create(PHTTP_FILTER_CONTEXT pfc) {
  try {
    auto* c = new CFilterContext();
    pfc->pFilterContext = c;
    return c;
  } catch (const std::bad_alloc&) {
    webgate::PfcError(pfc, kSource, __LINE__, std::to_string(static_cast<long>(E_OUTOFMEMORY)));
  } catch (const HRXEx& e) {
    webgate::PfcError(pfc, kSource, __LINE__, std::to_string(static_cast<long>(e.Code())));
  } catch (const std::exception& e) {
    webgate::PfcError(pfc, kSource, __LINE__, e.what());
  } catch (...) {
    webgate::PfcError(pfc, kSource, __LINE__, "Unknown fatal error!");
  }
  return nullptr;
}

CFilterContext* CFilterContext::Get(PHTTP_FILTER_CONTEXT pfc) {
  auto* c = static_cast<CFilterContext*>(pfc->pFilterContext);
  if (!c) webgate::PfcDebug(pfc, kSource, __LINE__, "Getting deleted filter context.");
  return c;
}

void CFilterContext::Free(PHTTP_FILTER_CONTEXT pfc) {
  auto* c = static_cast<CFilterContext*>(pfc->pFilterContext);
  if (!c) return;
  pfc->pFilterContext = nullptr;
  try {
    c->engine_.reset();
    delete c;
  } catch (...) {
    webgate::PfcError(pfc, kSource, __LINE__, "Unknown fatal error!");
  }
}

void CFilterContext::SetClient(const std::string& address, const std::string& user, const std::string& account) {
  client_address_ = address;
  files_.SetAccount(&webgate::HeldBytes(), account.empty() ? address : account);
  scanner_.SetClient(webgate::ToWide(user.empty() ? address : address + ";" + user));
}

void CFilterContext::SetTarget(const std::string& host, const std::string& object_name, const std::string& url) {
  url_ = url;
  scanner_.SetServer(webgate::ToWide(host));
  scanner_.SetObjectName(object_name);
}

void CFilterContext::NewEngine() {
  engine_.reset();
  stream_.A().SetOutputSink(CISAEndpoint::Sink());
  std::vector<char> drop;
  stream_.A().TakeOutput(drop);
  stream_.B().TakeOutput(drop);
  stream_.B().TakeOutput(drop);
  stream_.A().TakeOutput(drop);
  std::uint64_t held_total = 0, held_per_account = 0;
  webgate::Settings().HeldLimits(held_total, held_per_account);
  webgate::HeldBytes().SetLimits(held_total, held_per_account);
  engine_ = http::CreateHttpEngine(stream_, scanner_, files_, http::TickSource(), webgate::Settings().EngineLimits());
  engine_blocked_ = false;
  cut_short_ = false;
  pieces_taken_ = 0;
  sent_ = 0;
  scanner_.ResetCounts();
}

void CFilterContext::Send(PHTTP_FILTER_CONTEXT pfc, const char* data, std::size_t length) {
  sent_ += length;
  WriteToClient(pfc, data, length);
}

bool CFilterContext::AnswerNotHeld(PHTTP_FILTER_CONTEXT pfc, const char* limit) {
  if (sent_ > 0) {
    // The head and a checked part went out already: the connection ends cleanly after them
    // (the client sees the object end short of its length), and the rest goes nowhere. A
    // response whose end the client would not see as short is reset instead.
    if (!engine_ || !engine_->CutShortShows()) return false;
    engine_blocked_ = true;
    cut_short_ = true;
    return true;
  }
  // "PassUnchecked" lets what cannot be checked pass as before
  if (webgate::Settings().PassUnchecked()) return false;
  std::string reply = http::BusyReply();
  // Refused for a bound of the temporary files: the reply names it.
  if (limit && *limit) reply.insert(reply.find("\r\n") + 2, std::string("X-Vexlor-Limit: ") + limit + "\r\n");
  Send(pfc, reply.data(), reply.size());
  engine_blocked_ = true;  // answered: the rest of the response goes nowhere
  return true;
}

namespace {
const char* HeldLimit(const RodOdeda::win32_exception& e) {
  const auto* held = dynamic_cast<const CMessageStorage::held_limit_exception*>(&e);
  return held ? held->limit() : nullptr;
}
}  // namespace

void CFilterContext::LogFailure(PHTTP_FILTER_CONTEXT pfc, int line) {
  try {
    throw;
  } catch (const HRXEx& e) {
    webgate::PfcError(pfc, kSource, line, std::to_string(static_cast<long>(e.Code())));
  } catch (const CMessageStorage::held_limit_exception& e) {
    webgate::PfcError(pfc, kSource, line,
                      std::string("no room to hold the object for its check within ") + e.limit());
  } catch (const std::exception& e) {
    webgate::PfcError(pfc, kSource, line, e.what());
  } catch (...) {
    webgate::PfcError(pfc, kSource, line, "Unknown fatal error!");
  }
}

bool CFilterContext::OnRequest(PHTTP_FILTER_CONTEXT pfc, const char* text, std::size_t length) {
  if (length == 0) return true;
  try {
    NewEngine();
    scanner_.SetState(Unchecked);
    scanner_.SetDirection(false);
    stream_.A().Put(text, length);
    engine_->Run();
    NoteBlocks();
    std::vector<char> out, reply;
    const bool forwarded = stream_.B().TakeOutput(out);
    const bool answered = stream_.A().TakeOutput(reply) && !reply.empty();
    // The firewall sends the request on itself; a reply the engine made to the request (its
    // block reply after a failed URL check, its own TRACE or OPTIONS answer) is kept for
    // the client.
    request_reply_.clear();
    if (answered) request_reply_.assign(reply.begin(), reply.end());
    return forwarded || answered;
  } catch (...) {
    LogFailure(pfc, __LINE__);
    engine_.reset();
    return false;
  }
}

void CFilterContext::SendRequestReply(PHTTP_FILTER_CONTEXT pfc) {
  if (!request_reply_.empty()) WriteToClient(pfc, request_reply_.data(), request_reply_.size());
  request_reply_.clear();
}

bool CFilterContext::WriteOutput(PHTTP_FILTER_CONTEXT pfc) {
  std::vector<char> out;
  if (stream_.A().TakeOutput(out) && !out.empty()) Send(pfc, out.data(), out.size());
  return true;
}

CFilterContext::Result CFilterContext::OnResponse(PHTTP_FILTER_CONTEXT pfc, const char* data, std::size_t length) {
  if (length == 0) return kOk;
  if (!engine_) return kFailed;
  try {
    scanner_.SetDirection(true);
    // Output beyond the sink's threshold goes to the client as the engine writes it.
    stream_.A().SetOutputSink([this, pfc](const char* d, std::size_t n) { Send(pfc, d, n); });
    stream_.B().Put(data, length);
    engine_->Run();
    NoteBlocks();
    ++pieces_taken_;
    WriteOutput(pfc);
    return kOk;
  } catch (const http::protocol_switch_exception& e) {
    if (e.announced()) {
      // What the engine wrote, then what it did not take of the response.
      WriteOutput(pfc);
      std::vector<char> rest;
      if (stream_.B().TakeOutput(rest) && !rest.empty()) Send(pfc, rest.data(), rest.size());
      engine_.reset();
      return kSwitched;
    }
    webgate::PfcError(pfc, kSource, __LINE__, e.what());
  } catch (const RodOdeda::win32_exception& e) {
    // the message storage's failure: its temporary file could not be made or written, or
    // the temporary files' bounds leave no room for it
    LogFailure(pfc, __LINE__);
    NoteBlocks();
    AnswerNotHeld(pfc, HeldLimit(e));
    engine_.reset();
    return kFailed;
  } catch (...) {
    LogFailure(pfc, __LINE__);
  }
  NoteBlocks();
  engine_.reset();
  return kFailed;
}

bool CFilterContext::OnEofResponse(PHTTP_FILTER_CONTEXT pfc) {
  if (!engine_) return false;
  try {
    scanner_.SetDirection(true);
    stream_.A().SetOutputSink([this, pfc](const char* d, std::size_t n) { Send(pfc, d, n); });
    engine_->EndResponse();
    NoteBlocks();
    WriteOutput(pfc);
    return true;
  } catch (const RodOdeda::win32_exception& e) {
    LogFailure(pfc, __LINE__);
    const bool answered = AnswerNotHeld(pfc, HeldLimit(e));
    engine_.reset();
    return answered;
  } catch (...) {
    LogFailure(pfc, __LINE__);
    engine_.reset();
    return false;
  }
}

}  // namespace utils
