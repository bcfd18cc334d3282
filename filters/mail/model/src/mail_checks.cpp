// The mail checks: addresses to the collectors, the message's spam check with its header
// lines and new Subject, the parts' virus check with part replacement and removal.
#include <boost/regex.hpp>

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

const boost::regex& NamePattern() {
  static const boost::regex re("name\\s*=\\s*\"?(.+)\"?\\s*", boost::regex::icase);
  return re;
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

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::shared_ptr<const CBuffer> CMessage::Base64InPieces(const char* p, std::uint64_t n) {
  try {
    std::unique_ptr<CBufferBuilder> builder = builders_(n / 4 * 3);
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

std::shared_ptr<const CBuffer> CMessage::QuotedPrintableInPieces(const char* p, std::uint64_t n) {
  try {
    std::unique_ptr<CBufferBuilder> builder = builders_(n);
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

bool CMessage::HasNamedAttachment(const CMessageIndex& entity) const {
  try {
    switch (RodOdeda::MediaTypeClass(entity.media_type())) {
      case RodOdeda::MediaClass::Message:
        if (!EqualNoCase(entity.media_subtype(), "partial"))
          return entity.enclosed() ? HasNamedAttachment(*entity.enclosed()) : false;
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
  return CheckEntity(entity, name, default_result, scanner, &entity == index_.get());
}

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
      case RodOdeda::MediaClass::Message:
        if (EqualNoCase(entity.media_subtype(), "partial"))
          return ScanEntity(entity, name, default_result, scanner, is_message);
        if (entity.enclosed())
          return CheckEntity(*entity.enclosed(), name, default_result, scanner, true);
        return default_result;
      case RodOdeda::MediaClass::Multipart: {
        // A multipart body that splits into no parts is still checked, as one body.
        if (entity.parts().empty())
          return ScanEntity(entity, name + ".TEXT", default_result, scanner, is_message);
        size_t k = 0;
        for (const auto& part : entity.parts()) {
          const std::string part_name =
              name.empty() ? std::to_string(k) : name + "." + std::to_string(k);
          ++k;
          if (!CheckEntity(*part.index, part_name, default_result, scanner, false)) {
            DeleteRange(part.delimiter);
            DeleteRange(part.index->entity_range());
          }
        }
        return true;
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
      default:
        return default_result;
    }
    if (scan_length == 0) return true;

    std::string raw_name;
    bool matched = false;
    if (const CMessageIndex::SItemHeader* ct = entity.FindHeader("content-type")) {
      boost::smatch m;
      if (boost::regex_search(ct->value, m, NamePattern())) {
        matched = true;
        raw_name = m[1].str();
        const auto at = m.position(1);
        if (at > 0 && ct->value[static_cast<size_t>(at) - 1] == '"')
          raw_name = raw_name.substr(0, raw_name.find('"'));
      }
    }
    std::u16string part_name = matched ? RodOdeda::DecodeHeaderText(raw_name) : Widen(name);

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
    if (result == 0) return true;

    if (Removes(action)) {
      const UINT page = RodOdeda::CodePageFromEncodedWord(raw_name);
      const std::string encoded = RodOdeda::EncodeHeaderText(part_name.c_str(), page);
      const std::string header = "Content-Type: application/octet-stream;\r\n\tname=\"" +
                                 encoded +
                                 "\"\r\n"
                                 "Content-Transfer-Encoding: base64\r\n"
                                 "Content-Disposition: attachment;\r\n\tfilename=\"" +
                                 encoded + "\"\r\n";
      if (is_message) {
        // A message keeps its other fields (From, To, Subject, the spam lines ...).
        for (const auto& h : entity.headers())
          if (StartsWithNoCase(h.name, "content-")) DeleteRange(Absolute(entity, h));
      } else {
        DeleteRange(entity.header_range());
      }
      InsertBytes(HeaderEnd(entity), header);
    } else if (action == kActionReplaceBody) {
      // The new body is base64: the field that names the coding must say so.
      if (cte != ContentTransferEncoding::Base64) {
        for (const auto& h : entity.headers())
          if (EqualNoCase(h.name, "content-transfer-encoding")) DeleteRange(Absolute(entity, h));
        InsertText(HeaderEnd(entity), "Content-Transfer-Encoding: base64\r\n");
      }
    } else {
      return true;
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
      const std::uint64_t at = HeaderEnd(msg.index());
      msg.InsertBytes(at, std::string("X-Vexlor-SpamState: ") +
                              (result == kResultSpam ? "Yes" : "No") + "\r\n");
      if (result == kResultSpam) {
        msg.InsertBytes(at, "X-Vexlor-SpamRate: " + HeaderLineText(rate) + "\r\n");
        msg.InsertBytes(at, "X-Vexlor-SpamReason: " + HeaderLineText(reason) + "\r\n");
        msg.InsertBytes(at, "X-Vexlor-SpamVersion: " + HeaderLineText(version) + "\r\n");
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
