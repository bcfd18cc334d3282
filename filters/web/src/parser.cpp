// The message parser: start line, header block, body by its framing, trailers.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine_impl.h"
#include "grammars/http_grammars.h"
#include "grammars/mime_grammars.h"
#include "grammars/parse.h"

namespace {

constexpr std::size_t kRawBlock = 8192;
constexpr std::size_t kEarlyStartLine = 1024;

// Only a is folded, so b must be given in lower case: "Host" as b would match nothing. The folding
// covers ASCII letters and does not depend on the locale.
bool EqualNoCase(const std::vector<char>& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool EqualNoCase(const std::string& a, const char* b) {
  return EqualNoCase(std::vector<char>(a.begin(), a.end()), b);
}

}  // namespace

// Makes a line printable for an error message. The bytes G, CR, LF come out as "G\0d\0a" in
// quotes; a backslash is doubled so that it cannot be taken for the start of such an escape.
std::string QuoteLine(const char* data, std::size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Takes a lone LF as well as CR LF, so a header block or trailer section may end with either.
bool IsEmptyLine(const std::vector<char>& l) {
  return (l.size() == 1 && l[0] == '\n') || (l.size() == 2 && l[0] == '\r' && l[1] == '\n');
}

CHttpMessageState::CHttpMessageState(http::CHttpEngineImpl& engine,
                                     std::shared_ptr<CMessageStorage> s)
    : storage(std::move(s)), engine_(engine) {}

// Requests are read from side A and responses from side B; what is forwarded goes to the opposite
// side. New bytes are added to what into already holds, and the result tells whether the line is
// complete.
bool CHttpMessageState::ReadLine(std::vector<char>& into) {
  return IsRequest() ? engine_.Stream().ReadLineA(into) : engine_.Stream().ReadLineB(into);
}

std::size_t CHttpMessageState::ReadRaw(char* buffer, std::size_t maximum) {
  return IsRequest() ? engine_.Stream().ReadA(buffer, maximum)
                     : engine_.Stream().ReadB(buffer, maximum);
}

// Callers also run this on lines still arriving, so a line without an end is stopped at the limit
// instead of growing on.
void CHttpMessageState::CheckLine(const std::vector<char>& l, const char* what) {
  if (l.size() > engine_.Limits().max_line) throw http::CHttpProtocolViolation(what);
}

// Chunked sending needs a version above 1.0: with a transfer coding present, 1.1 gives true and
// 1.0 gives false.
bool CHttpMessageState::SendChunked() const {
  return !transfer_codings.empty() && (major > 1 || (major == 1 && minor > 0));
}

// One call does at most one read, of a line or of a raw block, and then moves parse_state if that
// finished something. A partial line stays in line until a later call completes it, so each state
// must clear line before it hands over.
void CHttpMessageState::Step() {
  switch (parse_state) {
    case StartLine: {
      // ParseStartLine takes the front of the queue to learn which request is being answered, so a
      // response cannot begin while the queue is empty.
      if (!IsRequest() && engine_.Queue().empty()) return;  // "Unexpected data received."
      const std::size_t before = line.size();
      const bool complete = ReadLine(line);
      // Nothing new arrived, so parsing the same bytes again would give the same answer.
      if (line.size() == before) return;
      // Only the bytes added by this call are passed on; those before them went through in earlier
      // calls.
      Consume(line.data() + before, line.size() - before);
      CheckLine(line, "Start line too long");
      // A line still arriving is judged early (bytes that are not HTTP show within its
      // first part); a longer one waits for its end, so it is not parsed again per piece.
      if (!complete && line.size() > kEarlyStartLine) return;
      if (ParseStartLine(complete)) {
        engine_.MarkStarted();
        line.clear();
        // A state set during the calls above is kept; only an untouched StartLine moves on.
        if (parse_state == StartLine) parse_state = Headers;
      }
      return;
    }
    case Headers:
    case HeaderLine:
      StepHeaderLines(false);
      return;
    case PartHeaders:
    case PartHeaderLine:
      StepHeaderLines(true);
      return;
    case FirstBoundary:
    case NextBoundary:
      StepBoundary();
      return;
    case PartData:
      StepRaw(part_remaining, PartEnd);
      return;
    case PartEnd:
    case ChunkEnd: {
      const std::size_t before = line.size();
      const bool complete = ReadLine(line);
      if (line.size() > before) Consume(line.data() + before, line.size() - before);
      const bool part = parse_state == PartEnd;
      CheckLine(line, part ? "Invalid part of the multirange message: not closed by the CRLF"
                           : "Invalid chunk: not closed by the CRLF");
      if (!complete) return;
      // Whatever follows the data must be a line of two bytes. A lone LF is refused here, although
      // IsEmptyLine would accept it.
      if (line.size() != 2)
        throw http::CHttpProtocolViolation(
            part ? "Invalid part of the multirange message: not closed by the CRLF"
                 : "Invalid chunk: not closed by the CRLF");
      line.clear();
      parse_state = part ? NextBoundary : ChunkSize;
      return;
    }
    case ChunkSize: {
      const std::size_t before = line.size();
      const bool complete = ReadLine(line);
      if (line.size() > before) Consume(line.data() + before, line.size() - before);
      // Checked before the line is complete, and the message quotes at most 256 bytes of it.
      if (line.size() > engine_.Limits().max_line)
        throw http::CHttpProtocolViolation("Invalid chunk size: " +
                                           QuoteLine(line.data(), std::min<std::size_t>(line.size(), 256)));
      if (!complete) return;
      const char* first = line.data();
      std::uint64_t size = 0;
      if (!grammars::ParseChunkSizeLine(first, line.data() + line.size(), size))
        throw http::CHttpProtocolViolation("Invalid chunk size: " + QuoteLine(line));
      chunk_remaining = size;
      line.clear();
      // A size of 0 is the last chunk. It has no data and no closing CRLF of its own, so ChunkEnd
      // is skipped.
      parse_state = size > 0 ? Body : Trailers;
      return;
    }
    case Body:
      if (body_mode == Chunked)
        StepRaw(chunk_remaining, ChunkEnd);
      else if (body_mode == ContentLength)
        StepRaw(content_length, Complete);
      else {
        // A body that runs until close has no count to reach, so the state stays Body however much
        // is read.
        char buffer[kRawBlock];
        const std::size_t n = ReadRaw(buffer, sizeof buffer);
        if (n) Consume(buffer, n);
      }
      return;
    case Trailers: {
      const std::size_t before = line.size();
      const bool complete = ReadLine(line);
      if (line.size() > before) {
        // line is cleared after each trailer, so this separate sum is what bounds the section as a
        // whole; many short lines would each pass CheckLine.
        trailer_bytes += line.size() - before;
        Consume(line.data() + before, line.size() - before);
      }
      CheckLine(line, "Trailer line too long");
      if (trailer_bytes > engine_.Limits().max_header_block)
        throw http::CHttpProtocolViolation("Trailer section too long");
      if (!complete) return;
      if (IsEmptyLine(line)) parse_state = Complete;
      line.clear();
      return;
    }
    case Complete:
      return;  // "Unexpected data received."
    case Discard: {
      char buffer[kRawBlock];
      // The bytes are taken off the stream and passed to nobody.
      ReadRaw(buffer, sizeof buffer);
      return;
    }
  }
}

// remaining is the caller's own counter, so content_length, chunk_remaining or part_remaining
// shrinks as data arrives and no longer holds the announced size. A count of 20000 takes reads of
// at most 8192, 8192 and 3616 bytes. If it is already 0, nothing is read and the state moves on at
// once.
void CHttpMessageState::StepRaw(std::uint64_t& remaining, ParseState next) {
  char buffer[kRawBlock];
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof buffer));
  const std::size_t n = want ? ReadRaw(buffer, want) : 0;
  remaining -= n;
  if (n) Consume(buffer, n);
  if (remaining == 0) parse_state = next;
}

// A header line can be judged only when the start of the next one shows that it is not continued.
// In the reading state line is still being filled; in the holding state it is complete and
// next_line is read to decide. The same logic serves the message head and the heads of multipart
// parts.
void CHttpMessageState::StepHeaderLines(bool part) {
  const ParseState reading = part ? PartHeaders : Headers;
  const ParseState holding = part ? PartHeaderLine : HeaderLine;
  // The empty line is consumed before the handler runs, because the handler may forward the head
  // and needs it whole. line is cleared first as well, since the state that follows starts with
  // it.
  const auto end_of_block = [&]() {
    Consume(line.data(), line.size());
    line.clear();
    if (part)
      OnPartHeadersComplete();
    else
      OnHeadersComplete();
  };
  const auto apply = [&](std::vector<char>& l) {
    if (part)
      ApplyPartHeaderRules(l);
    else
      ApplyHeaderRules(l);
  };
  if (parse_state == reading) {
    const bool complete = ReadLine(line);
    CheckLine(line, "Header line too long");
    if (!complete) return;
    if (IsEmptyLine(line))
      end_of_block();
    else
      parse_state = holding;
    return;
  }
  const bool complete = ReadLine(next_line);
  // Nothing has arrived yet, so the held line keeps waiting.
  if (next_line.empty()) return;
  // A leading space or tab continues the held line. "A: b" CR LF followed by a tab, "c" and CR LF
  // becomes one line with the inner line end kept, and the rules later see it as a whole.
  if (next_line[0] == ' ' || next_line[0] == '\t') {
    line.insert(line.end(), next_line.begin(), next_line.end());
    next_line.clear();
    CheckLine(line, "Header line too long");
    // The rest of the continuation must be added to line, which is what the reading state does.
    if (!complete) parse_state = reading;
    return;
  }
  // The held line is finished and must be applied before the swap puts the new line in its place.
  apply(line);
  line.swap(next_line);
  next_line.clear();
  CheckLine(line, "Header line too long");
  if (!complete) {
    parse_state = reading;
    return;
  }
  // If the new line is not empty, it becomes the held one and the state stays as it is.
  if (IsEmptyLine(line)) end_of_block();
}

namespace {
// A CR that is not the CR of a line end (or of a fold's line end).
bool HasBareCR(const std::vector<char>& l) {
  for (std::size_t i = 0; i < l.size(); ++i)
    if (l[i] == '\r' && (i + 1 == l.size() || l[i + 1] != '\n')) return true;
  return false;
}
}  // namespace

// A line stays in the message only if it reaches Consume; an early return drops it. Thus
// duplicates and unreadable values of the fields handled here disappear, while fields with no rule
// of their own pass unchanged.
void CHttpMessageState::ApplyHeaderRules(std::vector<char>& l) {
  const char* first = l.data();
  const char* last = l.data() + l.size();
  // A request's header line another recipient may split or read otherwise.
  if (IsRequest() && HasBareCR(l)) framing_refused = true;
  std::vector<char> name;
  if (!grammars::ParseHeaderName(first, last, name)) return;  // "Invalid header: "
  // Noted even if the line is dropped later. For a response it lets OnHeadersComplete see a
  // Content-Range whatever the status is.
  if (EqualNoCase(name, IsRequest() ? "range" : "content-range")) range_field = true;
  if (EqualNoCase(name, "transfer-encoding")) {
    if (IsRequest()) transfer_encoding_seen = true;
    grammars::transfer_codings_t codings;
    if (!grammars::ParseTransferCodings(first, last, codings)) {
      // In a request an unreadable coding leaves the framing in doubt, so the whole request is
      // refused; a response just loses the line.
      if (IsRequest()) framing_refused = true;
      return;  // "Invalid header: "
    }
    // Chunked must be the last coding over all lines together. "gzip" and then "chunked" is
    // accepted; "chunked, gzip" in one line, or any coding after an earlier chunked, is not.
    bool chunked_seen = std::find(transfer_codings.begin(), transfer_codings.end(),
                                  static_cast<std::int32_t>(teChunked)) != transfer_codings.end();
    for (std::size_t i = 0; i < codings.size(); ++i)
      if (codings[i] == teChunked && i + 1 < codings.size()) chunked_seen = true;
    if (chunked_seen) {
      if (IsRequest()) framing_refused = true;
      return;  // "Invalid header: Chunked transfer-coding is not last: "
    }
    transfer_codings.insert(transfer_codings.end(), codings.begin(), codings.end());
    const std::uint64_t start = storage->Prefix().size();
    Consume(l.data(), l.size());
    // Records where this line lies in the prefix, from the prefix size before and after Consume.
    te_spans.emplace_back(start, storage->Prefix().size());
    return;
  }
  if (EqualNoCase(name, "content-length")) {
    std::uint64_t length = 0;
    const bool parsed = grammars::ParseContentLength(first, last, length);
    // A request's lengths must all be there and agree: a recipient may take another one.
    if (IsRequest() && (!parsed || (content_length_seen && length != content_length))) framing_refused = true;
    // The first readable length wins. An unreadable one does not count as seen, so a later good
    // one can still be taken.
    if (content_length_seen) return;  // "Duplicate header ignored: "
    if (!parsed) return;
    content_length = length;
    content_length_seen = true;
    // A length outranks the multipart framing in either order of the headers: here it replaces it,
    // and further down Content-Type sets MultipartByteranges only while the mode is still
    // UntilClose. A mode of None is left alone.
    if (body_mode == MultipartByteranges || body_mode == UntilClose) body_mode = ContentLength;
  } else if (EqualNoCase(name, "content-type")) {
    if (content_type_seen) return;
    grammars::content_type_t ct;
    if (!grammars::ParseContentType(first, last, ct)) return;
    if (EqualNoCase(ct.type, "multipart") && EqualNoCase(ct.subtype, "byteranges")) {
      if (!partial_response) return;  // "Invalid header for the non-partial message: "
      const auto p = std::find_if(ct.parameters.begin(), ct.parameters.end(),
                                  [](const grammars::parameter_t& x) { return EqualNoCase(x.first, "boundary"); });
      // Without a boundary the parts could not be told apart, so the line is dropped and
      // content_type_seen stays false.
      if (p == ct.parameters.end()) return;
      boundary = p->second;
      if (body_mode == UntilClose) body_mode = MultipartByteranges;
    }
    media_type = ct.type;
    media_subtype = ct.subtype;
    content_type_seen = true;
  } else if (EqualNoCase(name, "upgrade") || EqualNoCase(name, "connection")) {
    // The tokens of the value, in lower case.
    const char* colon = std::find(l.data(), l.data() + l.size(), ':');
    std::vector<std::string> tokens(1);
    // Starts just past the colon, or at the end if there is none, so the loop then does nothing.
    // "Upgrade: WebSocket, h2c" gives "websocket" and "h2c"; blanks are left out and empty tokens
    // are skipped below.
    for (const char* c = colon + (colon < l.data() + l.size()); c < l.data() + l.size(); ++c) {
      if (*c == ',')
        tokens.emplace_back();
      else if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n')
        tokens.back() += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    }
    for (const std::string& t : tokens) {
      if (t.empty()) continue;
      if (EqualNoCase(name, "upgrade"))
        upgrade.push_back(t);
      else if (t == "upgrade")
        connection_upgrade = true;
    }
  } else if (IsRequest() && EqualNoCase(name, "host")) {
    // The first readable Host is kept, and later ones are dropped from the message.
    if (host_seen) return;
    std::vector<char> value;
    if (!grammars::ParsePrintableValue(first, last, value)) return;
    host = value;
    host_seen = true;
  } else if (IsRequest() && EqualNoCase(name, "max-forwards")) {
    if (max_forwards_exhausted) return;
    std::uint64_t n = 0;
    // The upper bound makes the cast to unsigned below lossless. Larger or unreadable values lose
    // their line.
    if (!grammars::ParseContentLength(first, last, n) || n > 0xFFFFFFFFull) return;
    // At 0 the request may go no further: the flag is set and the line is not passed on.
    if (n == 0) {
      max_forwards_exhausted = true;
      return;
    }
    char text[40];
    // The field is written anew with one hop less, so 10 is passed on as 9. n is at least 1 here,
    // so the subtraction cannot wrap.
    const int len = std::snprintf(text, sizeof text, "Max-Forwards: %u\r\n", static_cast<unsigned>(n - 1));
    Consume(text, static_cast<std::size_t>(len));
    return;
  }
  Consume(l.data(), l.size());
}

void CHttpMessageState::ApplyPartHeaderRules(std::vector<char>& l) {
  const char* first = l.data();
  const char* last = l.data() + l.size();
  std::vector<char> name;
  if (!grammars::ParseHeaderName(first, last, name)) return;
  if (EqualNoCase(name, "content-range")) {
    if (content_range_seen) return;
    grammars::byte_range_t range;
    if (!grammars::ParseContentRange(first, last, range)) return;
    // Must come before the subtraction, which is unsigned and would wrap to a huge length for a
    // reversed range.
    if (range.second < range.first) return;  // no usable length: "Invalid header: "
    // Both ends are included: 0-499 gives 500 bytes and 5-5 gives 1.
    part_remaining = range.second - range.first + 1;
    content_range_seen = true;
  }
  Consume(l.data(), l.size());
}

void CHttpMessageState::OnPartHeadersComplete() {
  if (!content_range_seen) throw http::CHttpProtocolViolation("Range-Length header expected");
  // Reset for the next part, which has to bring its own Content-Range; otherwise the length of
  // this one would be used again.
  content_range_seen = false;
  parse_state = part_remaining > 0 ? PartData : PartEnd;
}

void CHttpMessageState::StepBoundary() {
  const std::size_t before = line.size();
  const bool complete = ReadLine(line);
  if (line.size() > before) Consume(line.data() + before, line.size() - before);
  if (line.size() > engine_.Limits().max_line)
    throw http::CHttpProtocolViolation("Separator expected: " +
                                       QuoteLine(line.data(), std::min<std::size_t>(line.size(), 256)));
  if (!complete) return;
  const std::size_t L = boundary.size();
  // Lines of two bytes are skipped before the first separator only. Between parts the CRLF that
  // closes the data has already been read in PartEnd.
  if (parse_state == FirstBoundary && line.size() == 2) {
    line.clear();
    return;
  }
  // The length is tested first, so that the indexes up to L + 3 exist. For the boundary "abc" a
  // separator line is "--abc" with CRLF, 7 bytes, and the closing one is "--abc--" with CRLF, 9
  // bytes.
  if (line.size() < L + 4 || line[0] != '-' || line[1] != '-' ||
      !std::equal(boundary.begin(), boundary.end(), line.begin() + 2))
    throw http::CHttpProtocolViolation("Separator expected: " + QuoteLine(line));
  if (line[L + 2] == '\r' && line[L + 3] == '\n') {
    parse_state = PartHeaders;
  } else if (line.size() == L + 6 && line[L + 2] == '-' && line[L + 3] == '-' && line[L + 4] == '\r' &&
             line[L + 5] == '\n') {
    // The closing separator ends the message, so nothing after it is read as part of it.
    parse_state = Complete;
  } else {
    throw http::CHttpProtocolViolation("Separator expected");
  }
  line.clear();
}

// Settles how the body ends, once all headers are known. The start line and the header rules have
// only proposed a mode; transfer codings may still replace it here.
void CHttpMessageState::CommonHeadersComplete() {
  line.clear();
  // A request without a length or a transfer coding has no body; one with a transfer coding
  // is framed by it (as the origin reads it), not cut at its head.
  if (IsRequest() && body_mode == UntilClose && transfer_codings.empty()) body_mode = None;
  // A message already known to have no body, such as the answer to a HEAD, stays without one
  // whatever its headers say.
  if (body_mode > None) {
    // The last coding other than identity decides, even over a Content-Length: "gzip, chunked" is
    // read as chunks, while "gzip" alone runs until close.
    for (auto it = transfer_codings.rbegin(); it != transfer_codings.rend(); ++it) {
      if (*it == teIdentity) continue;
      body_mode = *it == teChunked ? Chunked : UntilClose;
      break;
    }
  }
  if (IsRequest() && (body_mode == UntilClose || body_mode == MultipartByteranges))
    throw http::CHttpProtocolViolation("Cannot determine the length of the request");
  // A partial response must end by its length or by its closing separator, so one that is chunked
  // or runs until close is refused.
  if (partial_response && body_mode != ContentLength && body_mode != MultipartByteranges)
    throw http::CHttpProtocolViolation("Cannot determine the length of the partial response");
  switch (body_mode) {
    case None:
      parse_state = Complete;
      break;
    case Chunked:
      parse_state = ChunkSize;
      break;
    case ContentLength:
      // With a length of 0 there is no data to wait for, so the message is complete at once.
      parse_state = content_length > 0 ? Body : Complete;
      break;
    case MultipartByteranges:
      parse_state = FirstBoundary;
      multipart_body = true;
      break;
    case UntilClose:
      parse_state = Body;
      break;
  }
}

// ---- requests -----------------------------------------------------------------------------

void CHttpRequestState::Consume(const char* data, std::size_t length) {
  engine_.OnRequestData(*this, data, length);
}

// Returns true for a request line and false while more bytes could still make one. Anything else
// is not HTTP and leaves by the exception.
bool CHttpRequestState::ParseStartLine(bool line_complete) {
  grammars::request_line_t r;
  const auto result = grammars::ParseRequestLine(line.data(), line.data() + line.size(), r);
  if (result == grammars::StartLineResult::kMatched) {
    method.assign(r.method.begin(), r.method.end());
    target = r.target;
    major = r.major;
    minor = r.minor;
    head = EqualNoCase(method, "head");
    connect = EqualNoCase(method, "connect");
    // None survives CommonHeadersComplete, so a TRACE has no body even if it names a length. The
    // match is exact, unlike those for HEAD and CONNECT.
    if (method == "TRACE") body_mode = None;
    return true;
  }
  // A complete line that still needs more can never become valid, so it goes on to the protocol
  // switch.
  if (result == grammars::StartLineResult::kNeedMore && !line_complete) return false;
  // These bytes are already off the stream, so they are written to the other side before the
  // throw; it would otherwise miss the beginning.
  if (!start_line.empty()) engine_.Stream().WriteB(start_line.data(), start_line.size());
  throw http::protocol_switch_exception(false);
}

void CHttpRequestState::OnHeadersComplete() {
  // Framing that the origin could read otherwise than this engine: a length beside a
  // transfer coding, or a transfer coding that does not end in chunked.
  if (transfer_encoding_seen &&
      (content_length_seen || transfer_codings.empty() || transfer_codings.back() != teChunked))
    framing_refused = true;
  if (framing_refused) {
    line.clear();
    static const char kBad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The size is taken less one to leave out the terminating zero of the literal. The return
    // keeps a refused request from reaching OnRequestHead and the forwarding below.
    engine_.QueueReply(true, std::vector<char>(kBad, kBad + sizeof kBad - 1));
    return;
  }
  CommonHeadersComplete();
  // Runs after the framing is settled and before anything is forwarded, so if it sets the state to
  // Discard the head is not sent on.
  engine_.OnRequestHead(*this);
  if (parse_state != Discard && IsPassThrough()) {
    http::IDataStream& s = engine_.Stream();
    // The start line is kept apart from the prefix, so the two are written one after the other.
    // forwarded then records that the head has gone.
    if (!start_line.empty()) s.WriteB(start_line.data(), start_line.size());
    const auto& p = storage->Prefix();
    if (!p.empty()) s.WriteB(p.data(), p.size());
    forwarded = true;
  }
}

// ---- responses ----------------------------------------------------------------------------

void CHttpResponseState::Consume(const char* data, std::size_t length) {
  engine_.OnResponseData(*this, data, length);
}

bool CHttpResponseState::ParseStartLine(bool line_complete) {
  grammars::status_line_t r;
  const auto result = grammars::ParseStatusLine(line.data(), line.data() + line.size(), r);
  if (result != grammars::StartLineResult::kMatched) {
    if (result == grammars::StartLineResult::kNeedMore && !line_complete) return false;
    if (!start_line.empty()) engine_.Stream().WriteA(start_line.data(), start_line.size());
    throw http::protocol_switch_exception(false);
  }
  major = r.major;
  minor = r.minor;
  status = r.code;
  // Relies on Step, which does not begin a response while the queue is empty. front is a reference
  // into the queue, so everything needed from it must be copied before pop_front below.
  const http::RequestSummary& front = engine_.Queue().front();
  head = front.head;
  connect = front.connect;
  url = front.url;
  host = front.host;
  pass_unscanned = front.pass_unscanned;
  const std::string code(status.begin(), status.end());
  // The request is looked at before the status, because the answer to a HEAD has no body even when
  // its status would normally bring one.
  if (head)
    body_mode = None;
  else if (code[0] == '1')
    body_mode = None;
  else if (code[0] == '2') {
    // A successful answer to CONNECT opens a tunnel, so what follows it is not a body.
    if (connect || code == "204")
      body_mode = None;
    else if (code == "206") {
      // Only a first assumption: a Content-Length or a transfer coding in the head can still
      // change it.
      body_mode = MultipartByteranges;
      partial_response = true;
    }
  } else if (code == "304")
    body_mode = None;
  // A 101 is judged at the end of its head, by the protocols it names.
  if (code == "101") switching = true;
  range_asked = front.range;
  if (code == "206") range_status = true;
  // An interim 1xx answer leaves the request queued, since the final answer is still to come.
  // OnHeadersComplete also needs that entry to judge a 101.
  if (code[0] != '1') engine_.Queue().pop_front();
  return true;
}

void CHttpResponseState::OnHeadersComplete() {
  if (switching) {
    // The connection switches only to a protocol the request asked for, with its Upgrade
    // and "Connection: upgrade", and that the answer names. Any other 101 is no answer the
    // client asked for: it is dropped, and the final answer that follows is checked.
    const std::vector<std::string>& asked = engine_.Queue().front().upgrade;
    // Both lists must name something, and each protocol in the answer must have been asked for. If
    // the request offered "websocket" and "h2c", an answer of "h2c" agrees, but "h2c, other" does
    // not.
    bool agreed = !asked.empty() && !upgrade.empty();
    for (const std::string& p : upgrade)
      if (std::find(asked.begin(), asked.end(), p) == asked.end()) agreed = false;
    if (agreed && !engine_.Limits().pass_undecodable) {
      // The other protocol's data (WebSocket frames, HTTP/2) cannot be checked: the client
      // gets the block reply, and the connection ends.
      check.undecodable = true;
      engine_.QueueReply(false, engine_.MakeBlockReply(false));
    }
    if (agreed) {
      http::IDataStream& s = engine_.Stream();
      if (!start_line.empty()) s.WriteA(start_line.data(), start_line.size());
      const auto& p = storage->Prefix();
      if (!p.empty()) s.WriteA(p.data(), p.size());
      line.clear();
      throw http::protocol_switch_exception(true);
    }
    // A 1xx has no body, so CommonHeadersComplete goes straight to Complete for it.
    dropped = true;
  }
  CommonHeadersComplete();
  tick = engine_.Now();
  // Follows CommonHeadersComplete, so setting partial_response here does not trigger the framing
  // check there. A 200 with a Content-Range to a request without Range is caught by range_field, a
  // 206 by range_status.
  if ((range_status || range_field) && !range_asked && !IsPassThrough()) {
    // A slice, or a range of some other request, to a request that asked for the whole
    // entity: no scan of it says anything of the entity the client puts it into.
    partial_response = true;
    if (!engine_.Limits().pass_undecodable) {
      check.undecodable = true;
      engine_.QueueReply(false, engine_.MakeBlockReply(false));
    }
  }
  // Writes the head to the client as the request side does towards the server, and also sets
  // head_sent.
  if (IsPassThrough()) {
    http::IDataStream& s = engine_.Stream();
    if (!start_line.empty()) s.WriteA(start_line.data(), start_line.size());
    const auto& p = storage->Prefix();
    if (!p.empty()) s.WriteA(p.data(), p.size());
    forwarded = true;
    head_sent = true;
  }
}
