// The mail checks: addresses to the collectors, the message's spam check with its header
// lines and new Subject, the parts' virus check with part replacement and removal.
#include <boost/regex.hpp>

#include <algorithm>
#include <cstring>
#include <map>

#include "mail/charset.h"
#include "mail/message.h"
#include "text_util.h"
#include "win/codepage.h"

namespace Mail {

namespace {

constexpr std::int32_t kResultSpam = 6;
constexpr std::int32_t kResultFiltered = 7;
constexpr std::int32_t kResultNotChecked = 5;  // the spam check could not be made
constexpr std::int32_t kActionQuarantine = 0;
constexpr std::int32_t kActionDelete = 1;
constexpr std::int32_t kActionSkip = 2;
constexpr std::int32_t kActionReplaceBody = 3;
constexpr std::int32_t kActionNewSubject = 4;
constexpr std::int32_t kActionBlock = 5;
constexpr std::int32_t kActionJunk = 8;

bool Removes(std::int32_t action) {
  return action == kActionQuarantine || action == kActionDelete || action == kActionBlock;
}

using text::EqualNoCase;
using text::StartsWithNoCase;

// Wide text in the ANSI code page, characters it lacks as "?".
std::string Narrow(const std::u16string& text) {
  std::string out;
  vxl::WideToCodePage(CP_ACP, text, &out);
  return out;
}

std::u16string Widen(const std::string& text) {
  std::u16string out;
  vxl::CodePageToWide(CP_ACP, text, &out);
  return out;
}

// A text from the scanning service for a header line: no control byte may end the line.
std::string HeaderLineText(const std::u16string& text) {
  std::string out = Narrow(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

const boost::regex& QuotedNamePattern() {
  static const boost::regex re("name\\s*=\\s*\"(.+)\"\\s*", boost::regex::icase);
  return re;
}

// The parameters of a header field's value (after its type: "TYPE; KEY=VALUE; ..."), each key
// in lower case, a quoted value without its quotes and escapes.
std::vector<std::pair<std::string, std::string>> Parameters(const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t i = value.find(';');
  while (i != std::string::npos && i < value.size()) {
    ++i;  // past the ';'
    while (i < value.size() && blank(value[i])) ++i;
    std::size_t end = i;
    while (end < value.size() && value[end] != '=' && value[end] != ';') ++end;
    std::string key = value.substr(i, end - i);
    while (!key.empty() && blank(key.back())) key.pop_back();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (end >= value.size() || value[end] == ';') {
      i = end;
      continue;
    }
    i = end + 1;
    while (i < value.size() && blank(value[i])) ++i;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text.push_back(value[i]);
      }
      i = value.find(';', i);
    } else {
      end = value.find(';', i);
      text = value.substr(i, end == std::string::npos ? std::string::npos : end - i);
      while (!text.empty() && blank(text.back())) text.pop_back();
      i = end;
    }
    if (!key.empty()) out.emplace_back(key, text);
  }
  return out;
}

// %XX sequences as their bytes.
std::string PercentDecoded(const std::string& text) {
  std::string out;
  const auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The parameter KEY of a header field's value as a mail reader takes it: its RFC 2231 form
// (KEY*=CHARSET'LANGUAGE'%XX..., or in sections KEY*0*=, KEY*1= ...) before its plain one, which
// may hold encoded words. *raw is the plain value as written (empty for the RFC 2231 form).
bool ParameterValue(const std::string& field, const std::string& key, std::u16string* value, std::string* raw) {
  const auto params = Parameters(field);
  std::string extended;
  bool found = false;
  for (const auto& [k, v] : params)
    if (k == key + "*") extended = v, found = true;
  if (!found) {
    // Sections in their order, from 0 until one is missing; only an extended one (KEY*N*) is
    // percent-coded, and the first one names the charset. (One pass over the parameters: a
    // field may hold very many.)
    std::map<std::size_t, std::pair<const std::string*, bool>> sections;
    const std::string prefix = key + "*";
    for (const auto& [k, v] : params) {
      if (k.size() <= prefix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
      const bool coded = k.back() == '*';
      const std::string number = k.substr(prefix.size(), k.size() - prefix.size() - (coded ? 1 : 0));
      if (number.empty() || number.size() > 6 || number.find_first_not_of("0123456789") != std::string::npos) continue;
      sections.emplace(static_cast<std::size_t>(std::stoul(number)), std::make_pair(&v, coded));
    }
    for (std::size_t n = 0;; ++n) {
      const auto it = sections.find(n);
      if (it == sections.end()) break;
      const auto& [section, coded] = it->second;
      if (coded) {
        extended += *section;
      } else {
        if (n == 0) extended += "''";
        for (char c : *section) extended += c == '%' ? std::string("%25") : std::string(1, c);
      }
      found = true;
    }
  }
  if (found) {
    const std::size_t charsetEnd = extended.find('\'');
    const std::size_t languageEnd = charsetEnd == std::string::npos ? std::string::npos : extended.find('\'', charsetEnd + 1);
    std::string charset, text = extended;
    if (languageEnd != std::string::npos) {
      charset = extended.substr(0, charsetEnd);
      text = extended.substr(languageEnd + 1);
    }
    const UINT page = charset.empty() ? 0 : RodOdeda::CodePageOfCharset(charset);
    *value = RodOdeda::WideFromCodePage(PercentDecoded(text), page ? page : CP_UTF8);
    raw->clear();
    return true;
  }
  for (const auto& [k, v] : params)
    if (k == key) {
      *raw = v;
      *value = RodOdeda::DecodeHeaderText(v);
      return true;
    }
  return false;
}

// The name a reader saves a part under: the disposition's file name, else the type's name.
bool AttachmentName(const CMessageIndex& entity, std::u16string* value, std::string* raw) {
  const CMessageIndex::SItemHeader* cd = entity.FindHeader("content-disposition");
  if (cd && ParameterValue(cd->value, "filename", value, raw)) return true;
  const CMessageIndex::SItemHeader* ct = entity.FindHeader("content-type");
  return ct && ParameterValue(ct->value, "name", value, raw);
}

Range Absolute(const CMessageIndex& entity, const CMessageIndex::SItemHeader& h) {
  return Range(entity.offset() + h.offset, h.length);
}

std::uint64_t HeaderEnd(const CMessageIndex& entity) {
  return entity.header_range().first + entity.header_range().second;
}

std::uint64_t BodyEnd(const CMessageIndex& entity) {
  return entity.body_range().first + entity.body_range().second;
}

// The fields of an attachment that takes a part's place, named `shown` (encoded in the code
// page of the part's own name when it was an encoded word).
std::string AttachmentFields(const std::u16string& shown, const std::string& raw_name) {
  const UINT page = RodOdeda::CodePageFromEncodedWord(raw_name);
  const std::string encoded = RodOdeda::EncodeHeaderText(shown.c_str(), page);
  return "Content-Type: application/octet-stream;\r\n\tname=\"" + encoded +
         "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment;\r\n\tfilename=\"" +
         encoded + "\"\r\n";
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::shared_ptr<const CBuffer> CMessage::Base64InPieces(const char* p, std::uint64_t n, const std::string& prefix) {
  try {
    std::unique_ptr<CBufferBuilder> builder = builders_(prefix.size() + n / 4 * 3);
    builder->Append(prefix.data(), prefix.size());
    std::string out;
    std::uint64_t start = 0, valid = 0;
    // The encoded bytes are the message's: their pages are given back behind the pieces.
    const std::uint64_t at = static_cast<std::uint64_t>(p - buffer_->data());
    for (std::uint64_t i = 0; i < n; ++i) {
      if (IsBase64Char(p[i])) ++valid;
      // Cut where a group of four ends: the pieces decode as the whole does.
      if (valid % 4 == 0 && i + 1 - start >= kDecodeInPieces) {
        RodOdeda::Base64Decode(out, p + start, static_cast<size_t>(i + 1 - start));
        builder->Append(out.data(), out.size());
        buffer_->Drop(at + start, i + 1 - start);
        start = i + 1;
      }
    }
    RodOdeda::Base64Decode(out, p + start, static_cast<size_t>(n - start));
    builder->Append(out.data(), out.size());
    return builder->Finish();
  } catch (const CStorageFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw CStorageFailure(e.what());
  }
}

std::shared_ptr<const CBuffer> CMessage::QuotedPrintableInPieces(const char* p, std::uint64_t n,
                                                                 const std::string& prefix) {
  try {
    std::unique_ptr<CBufferBuilder> builder = builders_(prefix.size() + n);
    builder->Append(prefix.data(), prefix.size());
    std::string out;
    RodOdeda::QDecoder decoder(out, RodOdeda::QDecoder::Mode::Body);
    const std::uint64_t at = static_cast<std::uint64_t>(p - buffer_->data());
    for (std::uint64_t start = 0; start < n;) {
      const std::uint64_t end = std::min<std::uint64_t>(n, start + kDecodeInPieces);
      for (std::uint64_t i = start; i < end; ++i) decoder.Put(p[i]);
      // The decoder only appends: what it wrote so far goes out.
      builder->Append(out.data(), out.size());
      out.clear();
      buffer_->Drop(at + start, end - start);
      start = end;
    }
    if (decoder.state() != 0) return nullptr;  // a cut-off escape, as for a whole decode
    return builder->Finish();
  } catch (const CStorageFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw CStorageFailure(e.what());
  }
}

std::shared_ptr<const CBuffer> CMessage::YencInPieces(const char* p, std::uint64_t n) {
  try {
    std::unique_ptr<CBufferBuilder> builder = builders_(n);
    std::string out;
    for (std::uint64_t start = 0; start < n;) {
      // Cut after a line end: no escape spans one.
      std::uint64_t end = std::min<std::uint64_t>(n, start + kDecodeInPieces);
      if (end < n) {
        const void* lf = std::memchr(p + end, '\n', static_cast<size_t>(n - end));
        end = lf ? static_cast<std::uint64_t>(static_cast<const char*>(lf) - p) + 1 : n;
      }
      out.clear();
      RodOdeda::YencDecodeLines(out, p + start, static_cast<size_t>(end - start));
      builder->Append(out.data(), out.size());
      start = end;
    }
    return builder->Finish();
  } catch (const CStorageFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw CStorageFailure(e.what());
  }
}

bool CMessage::HasNamedAttachment(const CMessageIndex& entity) const {
  try {
    switch (RodOdeda::MediaTypeClass(entity.media_type())) {
      case RodOdeda::MediaClass::Message:
        // An enclosed message is looked into; any other message entity is one body.
        if (!EqualNoCase(entity.media_subtype(), "partial") && entity.enclosed())
          return HasNamedAttachment(*entity.enclosed());
        break;
      case RodOdeda::MediaClass::Multipart:
        for (const auto& part : entity.parts())
          if (HasNamedAttachment(*part.index)) return true;
        return false;
      default:
        break;
    }
    const CMessageIndex::SItemHeader* ct = entity.FindHeader("content-type");
    return ct && boost::regex_search(ct->value, QuotedNamePattern());
  } catch (...) {
    return false;
  }
}

bool CMessage::CheckParts(const CMessageIndex& entity, const std::string& name,
                          bool default_result, mime::IMIMEScanner* scanner) {
  const bool is_message = &entity == index_.get();
  const size_t before = changes_.size();
  if (!CheckEntity(entity, name, default_result, scanner, is_message)) return false;
  if (!is_message || !entity.strays()) return true;
  // A stray line in a header block: a reader that starts the body there sees other parts
  // (or a body where this reading sees none). That reading is checked too; what it would
  // replace, or could not check, leaves nothing of the message's content but a notice.
  CMessageIndex other(buffer_->data(), buffer_->size(), 0, 0, true);
  const size_t recorded = changes_.size();
  const bool checked = CheckEntity(other, name, default_result, scanner, true);
  // What that reading would take out and this one takes out already (the same part,
  // replaced) is no new finding.
  std::vector<Range> removed, taken;
  size_t k = 0;
  for (const SItemChange& c : changes_) {
    if (k++ >= before && !c.insert && c.length > 0) (k <= recorded ? removed : taken).emplace_back(c.offset, c.length);
  }
  bool found = !checked;
  for (const Range& t : taken) {
    const bool covered = std::any_of(removed.begin(), removed.end(), [&](const Range& r) {
      return r.first <= t.first && t.first + t.second <= r.first + r.second;
    });
    if (!covered) found = true;
  }
  while (changes_.size() > (found ? before : recorded)) changes_.pop_back();
  if (found) ReplaceContentByNotice(entity, scanner);
  return true;
}

namespace {

// A coding a composite entity must not have (base64, quoted-printable, uuencode): a reader
// that decodes it anyway finds the entity's content in the decoded bytes.
bool MustNotBeEncoded(const CMessageIndex& entity) {
  using RodOdeda::ContentTransferEncoding;
  const ContentTransferEncoding cte = RodOdeda::ContentTransferEncodingCode(entity.GetContentTransferEncoding());
  return cte == ContentTransferEncoding::Base64 || cte == ContentTransferEncoding::QuotedPrintable ||
         cte == ContentTransferEncoding::UUEncode;
}

}  // namespace

bool CMessage::ScanPart(const CMessageIndex& entity, const std::string& name,
                        bool default_result, mime::IMIMEScanner* scanner) {
  return ScanEntity(entity, name, default_result, scanner, &entity == index_.get());
}

bool CMessage::CheckEntity(const CMessageIndex& entity, const std::string& name,
                           bool default_result, mime::IMIMEScanner* scanner, bool is_message) {
  try {
    // Nested too deep to be indexed to its end: what is inside cannot be checked.
    if (entity.cut()) return default_result;
    switch (RodOdeda::MediaTypeClass(entity.media_type())) {
      case RodOdeda::MediaClass::Message: {
        const bool partial = EqualNoCase(entity.media_subtype(), "partial");
        // A coding a message entity must not have: the message is in its decoded bytes, not
        // in the bytes the index has.
        const bool encoded = MustNotBeEncoded(entity);
        if (!partial && !encoded && entity.enclosed())
          return CheckEntity(*entity.enclosed(), name, default_result, scanner, true);
        // A message entity that encloses no message (a delivery status, a read receipt,
        // a feedback report, an external body's reference, a fragment), or whose message
        // is encoded: one body.
        const size_t recorded = changes_.size();
        if (!ScanEntity(entity, partial ? name : name + ".TEXT", default_result, scanner, is_message)) return false;
        if (changes_.size() > recorded || (!encoded && !entity.inner())) return true;
        // A reader that takes every message entity for an enclosed message (once decoded)
        // decodes the parts of what it holds: that reading is checked too, without its
        // changes.
        bool found = false;
        if (encoded) {
          if (!CheckDecodedMessage(entity, name, default_result, scanner, &found)) return false;
        } else {
          const bool checked = CheckEntity(*entity.inner(), name, default_result, scanner, false);
          found = !checked || changes_.size() > recorded;
          while (changes_.size() > recorded) changes_.pop_back();
        }
        if (!found) return true;
        if (!is_message) return false;  // the part gives way to the notice
        ReplaceContentByNotice(entity, scanner);
        return true;
      }
      case RodOdeda::MediaClass::Multipart: {
        // A coding a multipart must not have: a reader that decodes it first splits the
        // decoded bytes into the parts, so that reading is checked too, without its changes.
        if (MustNotBeEncoded(entity)) {
          const size_t recorded = changes_.size();
          if (!CheckMultipartParts(entity, name, default_result, scanner, is_message)) return false;
          std::string prefix = "Content-Type: ";
          if (const CMessageIndex::SItemHeader* h = entity.FindHeader("content-type")) prefix += h->value;
          prefix += "\r\n\r\n";
          bool found = false;
          if (!CheckDecodedMessage(entity, name, default_result, scanner, &found, prefix)) return false;
          if (!found) return true;
          while (changes_.size() > recorded) changes_.pop_back();
          if (!is_message) return false;  // the part gives way to the notice
          ReplaceContentByNotice(entity, scanner);
          return true;
        }
        return CheckMultipartParts(entity, name, default_result, scanner, is_message);
      }
      default:
        return ScanEntity(entity, name + ".TEXT", default_result, scanner, is_message);
    }
  } catch (const CStorageFailure&) {
    throw;
  } catch (...) {
    return default_result;
  }
}

bool CMessage::CheckMultipartParts(const CMessageIndex& entity, const std::string& name, bool default_result,
                                   mime::IMIMEScanner* scanner, bool is_message) {
  // A multipart body that splits into no parts is still checked, as one body.
  if (entity.parts().empty())
    return ScanEntity(entity, name + ".TEXT", default_result, scanner, is_message);
  size_t k = 0;
  for (const auto& part : entity.parts()) {
    const std::string part_name =
        name.empty() ? std::to_string(k) : name + "." + std::to_string(k);
    ++k;
    const size_t recorded = changes_.size();
    if (!CheckEntity(*part.index, part_name, default_result, scanner, false)) {
      // What a failed check recorded inside the part goes with it.
      while (changes_.size() > recorded) changes_.pop_back();
      ReplaceByNotice(*part.index, part_name, scanner);
    }
  }
  return true;
}

bool CMessage::CheckDecodedMessage(const CMessageIndex& entity, const std::string& name, bool default_result,
                                   mime::IMIMEScanner* scanner, bool* found, const std::string& prefix) {
  const Range& body = entity.body_range();
  const char* bytes = buffer_->data() + body.first;
  const std::uint64_t length = body.second;
  using RodOdeda::ContentTransferEncoding;
  const ContentTransferEncoding cte = RodOdeda::ContentTransferEncodingCode(entity.GetContentTransferEncoding());
  std::shared_ptr<const CBuffer> decoded;
  if (builders_ && length > kDecodeInPieces && cte != ContentTransferEncoding::UUEncode) {
    decoded = cte == ContentTransferEncoding::Base64 ? Base64InPieces(bytes, length, prefix)
                                                     : QuotedPrintableInPieces(bytes, length, prefix);
  } else {
    std::string out;
    bool whole = true;
    if (cte == ContentTransferEncoding::Base64) {
      RodOdeda::Base64Decode(out, bytes, static_cast<size_t>(length));
    } else if (cte == ContentTransferEncoding::UUEncode) {
      RodOdeda::UuDecode(out, bytes, static_cast<size_t>(length));
    } else {
      RodOdeda::QDecoder decoder(out, RodOdeda::QDecoder::Mode::Body);
      for (std::uint64_t i = 0; i < length; ++i) decoder.Put(bytes[i]);
      whole = decoder.state() == 0;
    }
    if (whole) {
      std::vector<char> held(prefix.begin(), prefix.end());
      held.insert(held.end(), out.begin(), out.end());
      decoded = std::make_shared<CMemoryBuffer>(std::move(held));
    }
  }
  if (!decoded) {  // a cut-off escape: what it holds cannot be read
    *found = true;
    return true;
  }
  // Its index goes on from this entity's depth, so that codings nested in codings end
  // at the model's depth as any nesting does.
  CMessage held(decoded, builders_, entity.depth() + 1);
  const bool checked = held.CheckEntity(*held.index_, name, default_result, scanner, false);
  *found = !checked || !held.changes_.empty();
  return true;
}

std::u16string CMessage::PartName(const CMessageIndex& entity, const std::string& name,
                                  std::string* raw_name) const {
  raw_name->clear();
  std::u16string shown;
  if (AttachmentName(entity, &shown, raw_name) && !shown.empty()) return shown;
  raw_name->clear();
  return Widen(name);
}

void CMessage::ReplaceByAttachment(const CMessageIndex& entity, bool is_message, const std::u16string& shown,
                                   const std::string& raw_name, const std::vector<char>& bytes) {
  const std::string header = AttachmentFields(shown, raw_name);
  if (is_message) {
    // A message keeps its other fields (From, To, Subject, the spam lines ...).
    for (const auto& h : entity.headers())
      if (StartsWithNoCase(h.name, "content-")) DeleteRange(Absolute(entity, h));
  } else {
    DeleteRange(entity.header_range());
  }
  InsertBytes(HeaderEnd(entity), header);
  std::string text;
  RodOdeda::Base64Encode(text, bytes.data(), bytes.size());
  text += "\r\n";
  DeleteRange(entity.body_range());
  InsertBytes(BodyEnd(entity), text);
}

void CMessage::ReplaceContentByNotice(const CMessageIndex& message, mime::IMIMEScanner* scanner) {
  std::string raw_name;
  std::u16string shown = PartName(message, ".TEXT", &raw_name);
  std::vector<char> notice;
  scanner->UncheckedPartNotice(shown, notice);
  const std::uint64_t cut = message.stray() != CMessageIndex::kNoStray ? message.offset() + message.stray()
                                                                       : HeaderEnd(message);
  // The fields before the cut stay (From, To, Subject, the spam lines ...), but Content-*.
  for (const auto& h : message.headers())
    if (StartsWithNoCase(h.name, "content-") && message.offset() + h.offset + h.length <= cut)
      DeleteRange(Absolute(message, h));
  DeleteRange(Range(cut, BodyEnd(message) - cut));
  std::string text;
  RodOdeda::Base64Encode(text, notice.data(), notice.size());
  InsertBytes(BodyEnd(message), AttachmentFields(shown, raw_name) + "\r\n" + text + "\r\n");
}

void CMessage::ReplaceByNotice(const CMessageIndex& entity, const std::string& name, mime::IMIMEScanner* scanner) {
  std::string raw_name;
  std::u16string shown = PartName(entity, entity.cut() ? name : name + ".TEXT", &raw_name);
  std::vector<char> notice;
  scanner->UncheckedPartNotice(shown, notice);
  ReplaceByAttachment(entity, false, shown, raw_name, notice);
}

bool CMessage::ScanEntity(const CMessageIndex& entity, const std::string& name,
                          bool default_result, mime::IMIMEScanner* scanner, bool is_message) {
  try {
    const Range& body = entity.body_range();
    const char* bytes = buffer_->data() + body.first;
    const size_t length = static_cast<size_t>(body.second);
    std::string decoded;
    std::shared_ptr<const CBuffer> pieces;  // a large part decoded through the builders
    const char* scan = bytes;
    size_t scan_length = length;
    using RodOdeda::ContentTransferEncoding;
    const ContentTransferEncoding cte =
        RodOdeda::ContentTransferEncodingCode(entity.GetContentTransferEncoding());
    switch (cte) {
      case ContentTransferEncoding::None:
      case ContentTransferEncoding::SevenBit:
      case ContentTransferEncoding::EightBit:
      case ContentTransferEncoding::Binary:
        break;
      case ContentTransferEncoding::Base64:
        if (builders_ && length > kDecodeInPieces) {
          pieces = Base64InPieces(bytes, length);
          scan = pieces->data();
          scan_length = static_cast<size_t>(pieces->size());
          break;
        }
        RodOdeda::Base64Decode(decoded, bytes, length);
        scan = decoded.data();
        scan_length = decoded.size();
        break;
      case ContentTransferEncoding::QuotedPrintable: {
        if (builders_ && length > kDecodeInPieces) {
          pieces = QuotedPrintableInPieces(bytes, length);
          if (!pieces) return default_result;
          scan = pieces->data();
          scan_length = static_cast<size_t>(pieces->size());
          break;
        }
        decoded.reserve(length);
        RodOdeda::QDecoder decoder(decoded, RodOdeda::QDecoder::Mode::Body);
        for (size_t i = 0; i < length; ++i) decoder.Put(bytes[i]);
        if (decoder.state() != 0) {
          decoder.Flush();
          return default_result;
        }
        scan = decoded.data();
        scan_length = decoded.size();
        break;
      }
      case ContentTransferEncoding::UUEncode:
        RodOdeda::UuDecode(decoded, bytes, length);
        scan = decoded.data();
        scan_length = decoded.size();
        break;
      default:
        // A coding this model does not know: the bytes as they stand (what a reader that
        // does not know it takes them for).
        break;
    }
    if (scan_length == 0) return true;

    std::string raw_name;
    std::u16string part_name = PartName(entity, name, &raw_name);

    std::int32_t result = 0, action = kActionSkip;
    std::vector<char> changed;
    // Bytes of a buffer (the message's own, or the one a large part was decoded into) go
    // with their buffer, so that the scanner can read them a piece at a time.
    bool checked;
    if (pieces)
      checked = scanner->CheckPartForVrsAndFlt(*pieces, 0, scan_length, part_name, changed, result, action);
    else if (scan == bytes)  // not decoded
      checked = scanner->CheckPartForVrsAndFlt(*buffer_, body.first, scan_length, part_name, changed, result, action);
    else
      checked = scanner->CheckForVrsAndFlt(scan, scan_length, part_name, changed, result, action);
    if (!checked) return default_result;

    // A text body may carry yEnc blocks: each is checked as an object of its own, and the
    // first finding stands for the part.
    const std::string& type = entity.media_type();
    if (result == 0 && (type.empty() || EqualNoCase(type, "text"))) {
      static const char kYbegin[] = "=ybegin ";
      const char* from = scan;
      const char* to = scan + scan_length;
      const bool has_block =
          std::search(from, to, kYbegin, kYbegin + sizeof kYbegin - 1) != to;
      std::size_t pos = 0;
      RodOdeda::YencBlock block;
      while (has_block && RodOdeda::NextYencBlock(scan, scan_length, &pos, &block)) {
        if (block.data_length == 0) continue;
        std::u16string block_name = block.name.empty() ? part_name : RodOdeda::DecodeHeaderText(block.name);
        std::int32_t block_result = 0, block_action = kActionSkip;
        std::vector<char> block_changed;
        bool block_checked;
        if (builders_ && block.data_length > kDecodeInPieces) {
          const std::shared_ptr<const CBuffer> decoded_block = YencInPieces(scan + block.data, block.data_length);
          block_checked = scanner->CheckPartForVrsAndFlt(*decoded_block, 0, decoded_block->size(), block_name,
                                                         block_changed, block_result, block_action);
        } else {
          std::string block_bytes;
          RodOdeda::YencDecodeLines(block_bytes, scan + block.data, block.data_length);
          if (block_bytes.empty()) continue;
          block_checked = scanner->CheckForVrsAndFlt(block_bytes.data(), block_bytes.size(), block_name,
                                                     block_changed, block_result, block_action);
        }
        if (!block_checked) return default_result;
        if (block_result != 0) {
          result = block_result;
          action = block_action;
          changed.swap(block_changed);
          part_name = block_name;
          break;
        }
      }
    }
    // A text body may also carry uuencoded files (in either of uuencode's forms) and BinHex
    // files, and a uuencoded part several files: each is checked as an object of its own, as
    // the most lenient reader decodes it, and the first finding stands for the part.
    const bool uuencoded = cte == ContentTransferEncoding::UUEncode;
    if (result == 0 && (uuencoded || type.empty() || EqualNoCase(type, "text"))) {
      const char* text = uuencoded ? bytes : scan;
      const std::size_t text_length = uuencoded ? length : scan_length;
      std::size_t pos = 0;
      RodOdeda::InlineBlock block;
      while (result == 0 && RodOdeda::NextInlineBlock(text, text_length, &pos, &block)) {
        std::u16string block_name = block.name.empty() ? part_name : RodOdeda::DecodeHeaderText(block.name);
        for (const std::string& file : RodOdeda::DecodeInlineBlock(text, block, text_length)) {
          std::int32_t block_result = 0, block_action = kActionSkip;
          std::vector<char> block_changed;
          if (!scanner->CheckForVrsAndFlt(file.data(), file.size(), block_name, block_changed, block_result,
                                          block_action))
            return default_result;
          if (block_result != 0) {
            result = block_result;
            action = block_action;
            changed.swap(block_changed);
            part_name = block_name;
            break;
          }
        }
      }
    }
    if (result == 0) return true;

    if (Removes(action)) {
      ReplaceByAttachment(entity, is_message, part_name, raw_name, changed);
      return true;
    }
    if (action != kActionReplaceBody) return true;
    // The new body is base64: the field that names the coding must say so.
    if (cte != ContentTransferEncoding::Base64) {
      for (const auto& h : entity.headers())
        if (EqualNoCase(h.name, "content-transfer-encoding")) DeleteRange(Absolute(entity, h));
      InsertText(HeaderEnd(entity), "Content-Transfer-Encoding: base64\r\n");
    }
    std::string text;
    RodOdeda::Base64Encode(text, changed.data(), changed.size());
    text += "\r\n";
    DeleteRange(body);
    InsertBytes(BodyEnd(entity), text);
    return true;
  } catch (const CStorageFailure&) {
    throw;
  } catch (...) {
    return default_result;
  }
}

}  // namespace Mail

namespace mime {

void IMIMEScanner::UncheckedPartNotice(std::u16string& name, std::vector<char>& notice) {
  std::string shown;
  vxl::WideToCodePage(CP_UTF8, name, &shown);
  const std::string text = "The part " + shown +
                           " could not be checked for viruses and has been removed by Vexlor.\r\n";
  notice.assign(text.begin(), text.end());
  name += u"_unchecked.txt";
}

namespace {

void Collect(const Mail::AddressList& list, IMailAddressCollector& collector) {
  for (const auto& a : list) collector.AddAddress(a.localpart + "@" + a.domain);
}

}  // namespace

CMimeMsg::CMimeMsg(const char* bytes, std::uint64_t length, IMIMEScanner* scanner)
    : scanner_(scanner), message_(std::make_shared<Mail::CMessage>(bytes, length)) {}

CMimeMsg::CMimeMsg(std::shared_ptr<const Mail::CBuffer> buffer, Mail::BuilderMaker builders,
                   IMIMEScanner* scanner)
    : scanner_(scanner), message_(std::make_shared<Mail::CMessage>(std::move(buffer), std::move(builders))) {}

CMimeMsg::~CMimeMsg() = default;

void CMimeMsg::CollectFromAddresses(IMailAddressCollector& c) const {
  Collect(message_->index().GetFrom(), c);
}
void CMimeMsg::CollectToAddresses(IMailAddressCollector& c) const {
  Collect(message_->index().GetTo(), c);
}
void CMimeMsg::CollectCcAddresses(IMailAddressCollector& c) const {
  Collect(message_->index().GetCc(), c);
}
void CMimeMsg::CollectBccAddresses(IMailAddressCollector& c) const {
  Collect(message_->index().GetBcc(), c);
}

bool CMimeMsg::CheckSpam() {
  using namespace Mail;
  try {
    CMessage& msg = *message_;
    if (msg.data().empty()) return true;
    std::u16string subject = RodOdeda::DecodeHeaderText(msg.index().GetSubject());
    std::u16string rate, reason, version;
    std::int32_t result = 0, action = kActionSkip;
    if (!scanner_->CheckForSpmAndFlt(msg.data().data(), msg.data().size(), subject, rate, reason,
                                     version, result, action))
      return false;
    // A message the spam check could not check is marked neither way.
    if (result != kResultFiltered && result != kResultNotChecked) {
      // Before a stray line: in the header block however it is read.
      const std::uint64_t stray = msg.index().stray();
      const std::uint64_t at = stray != CMessageIndex::kNoStray ? std::min(stray, HeaderEnd(msg.index()))
                                                                : HeaderEnd(msg.index());
      msg.InsertBytes(at, std::string("X-Vexlor-SpamState: ") +
                              (result == kResultSpam ? "Yes" : "No") + "\r\n");
      if (result == kResultSpam) {
        msg.InsertBytes(at, "X-Vexlor-SpamRate: " + HeaderLineText(rate) + "\r\n");
        msg.InsertBytes(at, "X-Vexlor-SpamReason: " + HeaderLineText(reason) + "\r\n");
        // No version known: the field is left out rather than sent empty.
        const std::string shown = HeaderLineText(version);
        if (shown.find_first_not_of(' ') != std::string::npos)
          msg.InsertBytes(at, "X-Vexlor-SpamVersion: " + shown + "\r\n");
        // Move to junk: the field a mail server's junk rule files the message by.
        if (action == kActionJunk) msg.InsertBytes(at, "X-Vexlor-Junk: Yes\r\n");
      }
      msg.ApplyChanges();
    }
    if (result != 0) {
      if (Removes(action)) return false;
      if (action == kActionNewSubject) {
        const UINT page = RodOdeda::CodePageFromEncodedWord(msg.index().GetSubject());
        const std::string encoded = RodOdeda::EncodeHeaderText(subject.c_str(), page);
        const Range old = msg.FindSubjectRange();
        msg.DeleteRange(old);
        msg.InsertBytes(old.first + old.second, "Subject: " + encoded + "\r\n");
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool CMimeMsg::CheckParts() {
  return message_->CheckParts(message_->index(), std::string(), false, scanner_);
}

}  // namespace mime
