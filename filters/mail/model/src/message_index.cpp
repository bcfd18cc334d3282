// The index of one MIME entity, and the message with its changes.
#include <algorithm>
#include <cstring>

#include "grammars/mime_grammars.h"
#include "grammars/parse.h"
#include "grammars/address_grammars.h"
#include "mail/charset.h"
#include "mail/message.h"
#include "text_util.h"

namespace Mail {

namespace {

using text::EqualNoCase;

std::string Str(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// The value of an address field for the address grammar: folds and comments taken out,
// quoted strings kept as written, the final line end cut.
std::string AddressText(const char* p, size_t n) {
  std::string out;
  out.reserve(n);
  size_t i = 0;
  bool quoted = false;
  while (i < n) {
    char c = p[i];
    if (c == '\r' || c == '\n') {  // a fold (or the end): the line break goes
      ++i;
      continue;
    }
    if (quoted) {
      out += c;
      if (c == '\\' && i + 1 < n && p[i + 1] != '\r' && p[i + 1] != '\n') {
        out += p[++i];
      } else if (c == '"') {
        quoted = false;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      quoted = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '(') {
      // A comment, nested, with quoted pairs; one that does not close stays as written.
      size_t j = i + 1;
      int depth = 1;
      while (j < n && depth > 0) {
        if (p[j] == '\\' && j + 1 < n)
          ++j;
        else if (p[j] == '(')
          ++depth;
        else if (p[j] == ')')
          --depth;
        ++j;
      }
      if (depth == 0) {
        i = j;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// The value of a "boundary" parameter anywhere after a ";" of an unfolded Content-Type
// text: a quoted string (its quoted pairs unescaped) or the bytes up to white space or ";".
std::string LooseBoundary(const std::string& text) {
  size_t i = 0;
  while ((i = text.find(';', i)) != std::string::npos) {
    ++i;
    size_t j = i;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (text.size() - j < 8 || !EqualNoCase(text.substr(j, 8), "boundary")) continue;
    j += 8;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j >= text.size() || text[j] != '=') continue;
    ++j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    std::string value;
    if (j < text.size() && text[j] == '"') {
      for (++j; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size()) ++j;
        value += text[j];
      }
      if (j >= text.size()) continue;  // not closed
    } else {
      while (j < text.size() && text[j] != ';' && text[j] != ' ' && text[j] != '\t') value += text[j++];
    }
    if (!value.empty()) return value;
  }
  return std::string();
}

// A line of a header block that is neither a field ("From " or a name of printable bytes,
// possibly empty, and a colon) nor a fold (white space first): such a line starts the body
// for a reader that ends the block there.
bool IsStrayLine(const char* line, size_t n) {
  if (n > 0 && (line[0] == ' ' || line[0] == '\t')) return false;
  if (n >= 5 && std::memcmp(line, "From ", 5) == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ':') return false;
    if (c < 0x21 || c > 0x7E) return true;
  }
  return true;
}

}  // namespace

CMalformedMessageException::CMalformedMessageException(std::uint64_t offset)
    : std::runtime_error("Malformed message at offset " + std::to_string(offset)),
      offset_(offset) {}

CMessageIndex::CMessageIndex(const char* base, std::uint64_t length, std::uint64_t offset,
                             int depth, bool body_at_stray)
    : body_at_stray_(body_at_stray),
      depth_(depth),
      length_(length),
      offset_(offset),
      entity_range_(offset, length),
      header_range_(offset, 0),
      body_range_(offset, length) {
  ParseHeaders(base);
  strays_ = stray_ != kNoStray;

  if (const SItemHeader* ct = FindHeader("content-type")) {
    // The field as written, unfolded and without its comments, quoted strings kept: the
    // stored value has its comments taken out also inside quotes, which a boundary such
    // as "()" must keep.
    const char* field = base + offset_ + ct->offset;
    const char* first = field;
    std::vector<char> name;
    grammars::ParseHeaderName(first, field + ct->length, name);
    const std::string text = AddressText(first, static_cast<size_t>(field + ct->length - first));
    grammars::content_type_t parsed;
    first = text.data();
    grammars::ParseContentType(first, first + text.size(), parsed);  // fills what it reads
    type_ = Str(parsed.type);
    subtype_ = Str(parsed.subtype);
    if (EqualNoCase(type_, "multipart")) {
      for (const auto& param : parsed.parameters) {
        if (EqualNoCase(Str(param.first), "boundary")) {
          boundary_ = Str(param.second);
          break;
        }
      }
      // A parameter list that the grammar stops in before the boundary (a bare word, a
      // stray byte): the boundary parameter is looked for on its own.
      if (boundary_.empty()) boundary_ = LooseBoundary(text);
    }
  }
  // An enclosed message: message/rfc822, and message/global (the same with UTF-8 headers).
  const bool encloses =
      EqualNoCase(type_, "message") && (EqualNoCase(subtype_, "rfc822") || EqualNoCase(subtype_, "global"));
  const bool message = EqualNoCase(type_, "message");
  if (depth >= kMaxDepth) {
    cut_ = !boundary_.empty() || message;
    return;
  }
  if (!boundary_.empty()) {
    SplitParts(base, depth);
  } else if (encloses) {
    enclosed_ = std::make_shared<CMessageIndex>(base, body_range_.second, body_range_.first,
                                                depth + 1, body_at_stray_);
  } else if (message) {
    // Any other message entity: its body as the message a reader may take it for.
    inner_ = std::make_shared<CMessageIndex>(base, body_range_.second, body_range_.first, depth + 1,
                                             body_at_stray_);
  }
  strays_ = strays_ || (enclosed_ && enclosed_->strays_) || (inner_ && inner_->strays_);
  for (const auto& part : parts_) strays_ = strays_ || part.index->strays_;
}

void CMessageIndex::KeepAddressText(const char* field, std::uint64_t length,
                                    const SItemHeader& header) {
  Addresses* slot = nullptr;
  if (EqualNoCase(header.name, "from"))
    slot = &from_;
  else if (EqualNoCase(header.name, "to"))
    slot = &to_;
  else if (EqualNoCase(header.name, "cc"))
    slot = &cc_;
  else if (EqualNoCase(header.name, "bcc"))
    slot = &bcc_;
  if (!slot || slot->found || header.value.empty()) return;
  // The first non-empty one: its value as written, after the name and the colon.
  const char* first = field;
  std::vector<char> name;
  grammars::ParseHeaderName(first, field + length, name);
  slot->text = AddressText(first, static_cast<size_t>(field + length - first));
  slot->found = true;
}

std::uint64_t CMessageIndex::ParseHeaders(const char* base) {
  const char* p = base + offset_;
  const std::uint64_t n = length_;
  std::uint64_t pos = 0;
  std::uint64_t q = 0;  // start of the current field
  bool open = false;    // a field is being read
  std::uint64_t header_end = n, body_start = n;

  const auto finish = [&](std::uint64_t from, std::uint64_t to) {
    const char* first = p + from;
    const char* last = p + to;
    std::vector<char> name, value;
    if (!grammars::ParseHeaderName(first, last, name)) return;
    if (!grammars::ParseHeaderValue(first, last, value)) return;
    size_t end = value.size();
    while (end > 0 && (value[end - 1] == '\r' || value[end - 1] == '\n')) --end;
    size_t begin = 0;
    while (begin < end && (value[begin] == ' ' || value[begin] == '\t')) ++begin;
    SItemHeader h{Str(name), std::string(value.data() + begin, end - begin), from, to - from};
    KeepAddressText(p + from, to - from, h);
    headers_.push_back(std::move(h));
  };

  bool ended = false;
  while (pos < n) {
    const char* line = p + pos;
    const bool empty_line = line[0] == '\n' || (line[0] == '\r' && pos + 1 < n && line[1] == '\n');
    if (empty_line) {
      if (open) finish(q, pos);
      header_end = pos;
      body_start = pos + (line[0] == '\n' ? 1 : 2);
      ended = true;
      break;
    }
    const bool continuation = open && (line[0] == ' ' || line[0] == '\t');
    if (!continuation && stray_ == kNoStray && IsStrayLine(line, static_cast<size_t>(n - pos))) {
      stray_ = pos;
      if (body_at_stray_) {
        if (open) finish(q, pos);
        header_end = pos;
        body_start = pos;
        ended = true;
        break;
      }
    }
    if (!continuation) {
      if (open) finish(q, pos);
      q = pos;
      open = true;
    }
    const void* lf = std::memchr(line, '\n', static_cast<size_t>(n - pos));
    if (!lf) {
      pos = n;
      break;
    }
    pos = static_cast<std::uint64_t>(static_cast<const char*>(lf) - p) + 1;
  }
  if (!ended) {
    // No empty line: the block ends with the entity. Its last field, still open, is not
    // taken, and the block ends before it, so lines added at its end split no line.
    header_end = open ? q : n;
    body_start = n;
  }
  header_range_ = Range(offset_, header_end);
  body_range_ = Range(offset_ + body_start, n - body_start);
  return body_start;
}

void CMessageIndex::SplitParts(const char* base, int depth) {
  const char* b = base + body_range_.first;
  const std::uint64_t n = body_range_.second;
  const size_t r = boundary_.size();

  // A delimiter line at i: "--" boundary ["--"] *(SP / HT) line end (or the end of the body).
  const auto delimiter = [&](std::uint64_t i, bool* closing, std::uint64_t* after) {
    if (n - i < r + 2 || b[i] != '-' || b[i + 1] != '-' ||
        std::memcmp(b + i + 2, boundary_.data(), r) != 0)
      return false;
    std::uint64_t j = i + 2 + r;
    *closing = false;
    if (n - j >= 2 && b[j] == '-' && b[j + 1] == '-') {
      *closing = true;
      j += 2;
    }
    while (j < n && (b[j] == ' ' || b[j] == '\t')) ++j;
    if (j == n) {
      *after = n;
      return true;
    }
    if (b[j] == '\n') {
      *after = j + 1;
      return true;
    }
    if (b[j] == '\r' && j + 1 < n && b[j + 1] == '\n') {
      *after = j + 2;
      return true;
    }
    return false;
  };

  bool open = false;
  std::uint64_t part_start = 0, delimiter_start = 0;
  const auto add = [&](std::uint64_t end) {
    SPart part;
    part.index = std::make_shared<CMessageIndex>(base, end - part_start,
                                                 body_range_.first + part_start, depth + 1, body_at_stray_);
    part.delimiter = Range(body_range_.first + delimiter_start, part_start - delimiter_start);
    parts_.push_back(std::move(part));
  };

  std::uint64_t i = 0;
  while (i < n) {
    bool closing = false;
    std::uint64_t after = 0;
    if (delimiter(i, &closing, &after)) {
      if (open) add(i);
      open = !closing;
      if (closing) break;
      delimiter_start = i;
      part_start = after;
      i = after;
      continue;
    }
    const void* lf = std::memchr(b + i, '\n', static_cast<size_t>(n - i));
    if (!lf) break;
    i = static_cast<std::uint64_t>(static_cast<const char*>(lf) - b) + 1;
  }
  if (open) add(n);  // no closing delimiter: the rest is the last part
}

const CMessageIndex::SItemHeader* CMessageIndex::FindHeader(const char* name) const {
  for (const auto& h : headers_)
    if (EqualNoCase(h.name, name)) return &h;
  return nullptr;
}

std::string CMessageIndex::GetSubject() const {
  const SItemHeader* h = FindHeader("subject");
  return h ? h->value : std::string();
}

std::string CMessageIndex::GetContentTransferEncoding() const {
  const SItemHeader* h = FindHeader("content-transfer-encoding");
  return h ? h->value : std::string();
}

const AddressList& CMessageIndex::Parse(Addresses& a, bool mailboxes_only) const {
  if (!a.parsed) {
    a.parsed = true;
    std::list<rfc2822::address_t> records;
    const char* first = a.text.data();
    const char* last = first + a.text.size();
    if (mailboxes_only)
      grammars::ParseMailboxList(first, last, records);
    else
      grammars::ParseAddressList(first, last, records);
    for (const auto& r : records)
      a.list.push_back({Str(r.fullname), Str(r.reserved), Str(r.localpart), Str(r.domain),
                        Str(r.groupname)});
    a.text.clear();
    a.text.shrink_to_fit();
  }
  return a.list;
}

const AddressList& CMessageIndex::GetFrom() const { return Parse(from_, true); }
const AddressList& CMessageIndex::GetTo() const { return Parse(to_, false); }
const AddressList& CMessageIndex::GetCc() const { return Parse(cc_, false); }
const AddressList& CMessageIndex::GetBcc() const { return Parse(bcc_, false); }

// ---- the message ------------------------------------------------------------------------

CMessage::CMessage(const char* bytes, std::uint64_t length)
    : buffer_(std::make_shared<CMemoryBuffer>(std::vector<char>(bytes, bytes + length))) {
  index_.reset(new CMessageIndex(buffer_->data(), buffer_->size(), 0));
}

CMessage::CMessage(std::shared_ptr<const CBuffer> buffer, BuilderMaker builders)
    : buffer_(std::move(buffer)), builders_(std::move(builders)) {
  index_.reset(new CMessageIndex(buffer_->data(), buffer_->size(), 0));
}

CMessage::CMessage(std::shared_ptr<const CBuffer> buffer, BuilderMaker builders, int depth)
    : buffer_(std::move(buffer)), builders_(std::move(builders)) {
  index_.reset(new CMessageIndex(buffer_->data(), buffer_->size(), 0, depth));
}

Range CMessage::FindSubjectRange() const {
  const CMessageIndex::SItemHeader* h = index_->FindHeader("subject");
  // The root starts at offset 0: the field's offset is its place in the buffer.
  return h ? Range(h->offset, h->length) : Range(0, 0);
}

void CMessage::InsertText(std::uint64_t offset, const char* text) {
  InsertBytes(offset, std::string(text));
}

void CMessage::InsertBytes(std::uint64_t offset, const std::string& bytes) {
  changes_.push_back({true, offset, bytes.size(), std::vector<char>(bytes.begin(), bytes.end())});
}

void CMessage::DeleteRange(const Range& range) {
  changes_.push_back({false, range.first, range.second, {}});
}

void CMessage::ApplyChanges() {
  // In offset order; changes at the same offset keep their recording order.
  std::vector<const SItemChange*> order;
  order.reserve(changes_.size());
  std::uint64_t grow = 0;
  for (const auto& c : changes_) {
    order.push_back(&c);
    if (c.insert) grow += c.text.size();
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const SItemChange* a, const SItemChange* b) { return a->offset < b->offset; });
  const char* data = buffer_->data();
  const std::uint64_t size = buffer_->size();
  std::unique_ptr<CBufferBuilder> builder = builders_ ? builders_(size + grow) : nullptr;
  std::vector<char> out;
  if (!builder) out.reserve(static_cast<size_t>(size + grow));
  const auto append = [&](const char* p, std::uint64_t n) {
    if (!n) return;
    if (builder)
      builder->Append(p, n);
    else
      out.insert(out.end(), p, p + n);
  };
  // The old bytes a piece at a time: the pages of a mapped message are given back behind
  // the copy, and when this message alone holds its buffer, so is the room its file takes on
  // disk: the message is held once while it is rebuilt, not as received and as rebuilt. (A
  // rebuild that fails then leaves the old bytes it copied gone: its caller delivers nothing.)
  const bool last = buffer_.use_count() == 1;
  const auto copy = [&](std::uint64_t from, std::uint64_t n) {
    while (n > 0) {
      const std::uint64_t take = std::min<std::uint64_t>(n, kDecodeInPieces);
      append(data + from, take);
      if (last)
        buffer_->Discard(from, take);
      else
        buffer_->Drop(from, take);
      from += take;
      n -= take;
    }
  };
  std::uint64_t pos = 0;  // in the old bytes
  for (const SItemChange* c : order) {
    const std::uint64_t offset = std::min<std::uint64_t>(c->offset, size);
    if (pos < offset) {
      copy(pos, offset - pos);
      pos = offset;
    }
    if (c->insert)
      append(c->text.data(), c->text.size());
    else
      pos += std::min<std::uint64_t>(c->length, size - pos);  // never past the end
  }
  copy(pos, size - pos);
  // The new buffer first, then the old goes.
  std::shared_ptr<const CBuffer> next =
      builder ? builder->Finish() : std::make_shared<CMemoryBuffer>(std::move(out));
  changes_.clear();
  index_.reset();
  buffer_ = std::move(next);
  index_.reset(new CMessageIndex(buffer_->data(), buffer_->size(), 0));
}

}  // namespace Mail
