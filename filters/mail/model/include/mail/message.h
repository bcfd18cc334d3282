// The mail message model: one message as raw bytes and an index of its MIME entities as
// byte ranges into them, the pending changes and their application, and the mail checks
// that hand the message and its parts to a scanner (spam marks, part replacement).
//
// Lines end with LF, with or without a CR before it. A header block ends at its empty line
// or, without one, at the end of its entity. A multipart body is cut at its delimiter lines
// ("--" boundary, optional "--", optional white space, line end, at the start of a line):
// the bytes after the last delimiter form the last part when the closing delimiter is
// missing. A message/rfc822 or message/global entity encloses a message; the body of any
// other message entity is indexed as a message too (inner()). A multipart or message
// entity nested kMaxDepth deep is not indexed inside (cut()); the checks take it as an
// object that cannot be checked.
//
// A line in a header block that is no field and no fold (a "stray" line) is read two ways
// by mail readers: skipped, the block going on to its empty line (the index's reading), or
// taken as the first line of the body. The index notes the first stray line of each
// header block; the checks read a message that has one also the second way.
//
// The message's bytes are one buffer (CBuffer): its own, or a read-only mapping of a
// file that the caller made (a large held message); a rebuild (ApplyChanges) writes the
// new bytes through the caller's builder when there is one.
//
// The model is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mime {
class IMIMEScanner;
class IMailAddressCollector;
}  // namespace mime

namespace Mail {

typedef std::pair<std::uint64_t, std::uint64_t> Range;  // (offset, length)

// The one byte buffer a message indexes.
class CBuffer {
 public:
  virtual ~CBuffer() = default;
  virtual const char* data() const = 0;
  virtual std::uint64_t size() const = 0;
  // The file the bytes are mapped from; empty for bytes in memory.
  virtual std::string path() const { return std::string(); }
  // The reader is done with these bytes for now: a mapping gives back the pages that hold
  // them (they are read from the file again when touched), so that a long pass over a
  // large message does not keep all of it in memory. Bytes in memory stay.
  virtual void Drop(std::uint64_t offset, std::uint64_t length) const {
    (void)offset;
    (void)length;
  }
  // The reader, the buffer's last holder, is done with these bytes for good (it copies them
  // into the buffer that takes this one's place): a file also gives back the room they took
  // on disk, so that a message being rebuilt is not held twice. Bytes in memory stay.
  virtual void Discard(std::uint64_t offset, std::uint64_t length) const { Drop(offset, length); }
};

// Bytes of its own.
class CMemoryBuffer : public CBuffer {
 public:
  explicit CMemoryBuffer(std::vector<char> bytes) : bytes_(std::move(bytes)) {}
  const char* data() const override { return bytes_.data(); }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

// The bytes of a rebuilt message, appended in order; Finish gives the buffer. Append
// throws when the bytes cannot be kept.
class CBufferBuilder {
 public:
  virtual ~CBufferBuilder() = default;
  virtual void Append(const char* bytes, std::uint64_t count) = 0;
  virtual std::shared_ptr<const CBuffer> Finish() = 0;
};
// A builder for a message of about `size` bytes.
using BuilderMaker = std::function<std::unique_ptr<CBufferBuilder>(std::uint64_t size)>;

// A view of a message's bytes.
class CBytes {
 public:
  CBytes(const char* data, std::uint64_t size) : data_(data), size_(size) {}
  const char* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }

 private:
  const char* data_;
  std::uint64_t size_;
};

// The caller's builder could not keep the bytes of a rebuilt message or of a decoded part
// (no room for its file): the check of the whole message fails with it, so that no part is
// taken for one that cannot be checked for that reason.
class CStorageFailure : public std::runtime_error {
 public:
  explicit CStorageFailure(const std::string& what) : std::runtime_error(what) {}
};

// Kept for callers that catch it: the index itself no longer rejects a header block.
class CMalformedMessageException : public std::runtime_error {
 public:
  explicit CMalformedMessageException(std::uint64_t offset);
  std::uint64_t offset() const { return offset_; }

 private:
  std::uint64_t offset_;
};

struct SItemAddress {
  std::string fullname;
  std::string reserved;
  std::string localpart;
  std::string domain;
  std::string groupname;
};

typedef std::vector<SItemAddress> AddressList;

class CMessageIndex {
 public:
  static constexpr int kMaxDepth = 64;

  struct SItemHeader {
    std::string name;     // as the name grammar yields it
    std::string value;    // as the value grammar yields it, leading SP/HT and trailing CR/LF cut
    std::uint64_t offset;  // from the start of the entity
    std::uint64_t length;  // the field's lines with their line ends
  };

  struct SPart;

  // Indexes the entity [base + offset, base + offset + length). Never throws for any bytes
  // (only std::bad_alloc).
  // With body_at_stray, every header block of it ends at its first stray line, where its
  // body starts (the second reading).
  CMessageIndex(const char* base, std::uint64_t length, std::uint64_t offset, int depth = 0,
                bool body_at_stray = false);
  CMessageIndex(const CMessageIndex&) = delete;
  CMessageIndex& operator=(const CMessageIndex&) = delete;

  const std::vector<SPart>& parts() const { return parts_; }
  const std::shared_ptr<CMessageIndex>& enclosed() const { return enclosed_; }
  // A message entity that encloses no message (message/news, feedback-report, partial ...):
  // its body indexed as a message, as readers that take every message entity for an
  // enclosed one read it; null for any other entity.
  const std::shared_ptr<CMessageIndex>& inner() const { return inner_; }
  const std::string& boundary() const { return boundary_; }
  const std::vector<SItemHeader>& headers() const { return headers_; }
  const std::string& media_type() const { return type_; }
  const std::string& media_subtype() const { return subtype_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }
  int depth() const { return depth_; }
  const Range& entity_range() const { return entity_range_; }
  const Range& header_range() const { return header_range_; }
  const Range& body_range() const { return body_range_; }
  // Nested past kMaxDepth: a multipart or message entity whose inside was not indexed. The checks take it as an object that cannot be checked.
  bool cut() const { return cut_; }
  // The first stray line of the header block (from the start of the entity), or kNoStray;
  // strays(): this entity or one inside it has one.
  static constexpr std::uint64_t kNoStray = ~std::uint64_t(0);
  std::uint64_t stray() const { return stray_; }
  bool strays() const { return strays_; }

  // The first header of that name (ASCII case ignored), or null.
  const SItemHeader* FindHeader(const char* name) const;
  std::string GetSubject() const;
  std::string GetContentTransferEncoding() const;

  // Address lists of the first non-empty "from", "to", "cc", "bcc" header, parsed at the
  // first call: the field as written, with folds and comments taken out (quotes kept).
  const AddressList& GetFrom() const;
  const AddressList& GetTo() const;
  const AddressList& GetCc() const;
  const AddressList& GetBcc() const;

 private:
  struct Addresses {
    bool found = false;   // the header was seen (text holds its value)
    bool parsed = false;  // list holds its records
    std::string text;     // the field's value for the address grammar
    AddressList list;
  };
  const AddressList& Parse(Addresses& a, bool mailboxes_only) const;
  void KeepAddressText(const char* field, std::uint64_t length, const SItemHeader& header);
  std::uint64_t ParseHeaders(const char* base);
  void SplitParts(const char* base, int depth);

  bool body_at_stray_;
  int depth_;
  std::uint64_t stray_ = kNoStray;
  bool strays_ = false;
  std::vector<SPart> parts_;
  std::shared_ptr<CMessageIndex> enclosed_, inner_;
  std::string boundary_;
  std::vector<SItemHeader> headers_;
  std::string type_, subtype_;
  std::uint64_t length_, offset_;
  Range entity_range_, header_range_, body_range_;
  bool cut_ = false;
  mutable Addresses from_, to_, cc_, bcc_;
};

// One part of a multipart body and the delimiter line in front of it.
struct CMessageIndex::SPart {
  std::shared_ptr<CMessageIndex> index;
  Range delimiter;
};

struct SItemChange {
  bool insert;
  std::uint64_t offset;  // in the buffer as it was when the change was recorded
  std::uint64_t length;  // bytes inserted or deleted
  std::vector<char> text;
};

class CMessage {
 public:
  // A copy of the bytes.
  CMessage(const char* bytes, std::uint64_t length);
  // The buffer itself; rebuilds go through the maker when there is one.
  explicit CMessage(std::shared_ptr<const CBuffer> buffer, BuilderMaker builders = BuilderMaker());
  CMessage(const CMessage&) = delete;
  CMessage& operator=(const CMessage&) = delete;

  const CMessageIndex& index() const { return *index_; }
  CBytes data() const { return CBytes(buffer_->data(), buffer_->size()); }
  const std::shared_ptr<const CBuffer>& buffer() const { return buffer_; }
  const std::list<SItemChange>& changes() const { return changes_; }

  // The (offset, length) of the first "Subject" header of the message, (0, 0) without one.
  Range FindSubjectRange() const;

  // Change recording: offsets of the current buffer, in non-decreasing order, deletions not
  // overlapping (std::out_of_range otherwise, at ApplyChanges).
  void InsertText(std::uint64_t offset, const char* text);
  void InsertBytes(std::uint64_t offset, const std::string& bytes);
  void DeleteRange(const Range& range);
  // Applies the pending changes in one pass, empties the list and indexes the new bytes.
  // Every index obtained before is invalid afterwards.
  void ApplyChanges();

  // The checks (a scanner's verdicts turned into changes). With builders, a base64 or
  // quoted-printable part over kDecodeInPieces bytes is decoded into one of their buffers,
  // not into memory; a
  // failure of theirs fails the part check as a whole (CStorageFailure).
  static constexpr std::uint64_t kDecodeInPieces = 1 << 20;
  bool HasNamedAttachment(const CMessageIndex& entity) const;
  bool CheckParts(const CMessageIndex& entity, const std::string& name, bool default_result,
                  mime::IMIMEScanner* scanner);
  bool ScanPart(const CMessageIndex& entity, const std::string& name, bool default_result,
                mime::IMIMEScanner* scanner);

 private:
  // A message whose index starts `depth` levels down (the one a message part's coding
  // gives).
  CMessage(std::shared_ptr<const CBuffer> buffer, BuilderMaker builders, int depth);
  bool CheckEntity(const CMessageIndex& entity, const std::string& name, bool default_result,
                   mime::IMIMEScanner* scanner, bool is_message);
  // The parts of a multipart entity, each checked (one that cannot be checked gives way to
  // the notice); a multipart that splits into no parts is checked as one body.
  bool CheckMultipartParts(const CMessageIndex& entity, const std::string& name, bool default_result,
                           mime::IMIMEScanner* scanner, bool is_message);
  // The message a message entity's body gives once decoded by its transfer encoding (after
  // `prefix`: the fields a multipart's decoded body needs to be read as one), checked
  // without changes; found: that check would change it, or could not be made.
  bool CheckDecodedMessage(const CMessageIndex& entity, const std::string& name, bool default_result,
                           mime::IMIMEScanner* scanner, bool* found, const std::string& prefix = std::string());
  bool ScanEntity(const CMessageIndex& entity, const std::string& name, bool default_result,
                  mime::IMIMEScanner* scanner, bool is_message);
  // The part's name for the scanner: its Content-Type's name parameter, decoded (raw_name:
  // as written), else the check's name.
  std::u16string PartName(const CMessageIndex& entity, const std::string& name, std::string* raw_name) const;
  // The entity's header block becomes the attachment fields of `shown` and its body the
  // base64 text of `bytes` (a message keeps its fields other than Content-*).
  void ReplaceByAttachment(const CMessageIndex& entity, bool is_message, const std::u16string& shown,
                           const std::string& raw_name, const std::vector<char>& bytes);
  // A part that could not be checked gets the scanner's notice in its place.
  void ReplaceByNotice(const CMessageIndex& entity, const std::string& name, mime::IMIMEScanner* scanner);
  // The message's Content-* fields and everything from its first stray line (or its empty
  // line) on give way to the scanner's notice.
  void ReplaceContentByNotice(const CMessageIndex& message, mime::IMIMEScanner* scanner);
  // A large base64 body decoded in pieces into a buffer of the builders (throws
  // CStorageFailure).
  std::shared_ptr<const CBuffer> Base64InPieces(const char* bytes, std::uint64_t length,
                                                const std::string& prefix = std::string());
  // The same for the data lines of a large yEnc block.
  std::shared_ptr<const CBuffer> YencInPieces(const char* bytes, std::uint64_t length);
  // The same for a large quoted-printable body; null when it ends inside an escape.
  std::shared_ptr<const CBuffer> QuotedPrintableInPieces(const char* bytes, std::uint64_t length,
                                                         const std::string& prefix = std::string());

  std::unique_ptr<CMessageIndex> index_;
  std::shared_ptr<const CBuffer> buffer_;
  BuilderMaker builders_;
  std::list<SItemChange> changes_;
};

}  // namespace Mail

namespace mime {

// What the checks ask of the scanning service. Result and action hold scan-result and
// scan-action codes; the caller presets them to 0 and 2.
class IMIMEScanner {
 public:
  virtual ~IMIMEScanner() = default;
  // The whole message: spam and content-filtering rules. subject: in, the decoded Subject;
  // out, a new subject when the service asks for one. False when the check was not made.
  virtual bool CheckForSpmAndFlt(const char* data, std::uint64_t length, std::u16string& subject,
                                 std::u16string& spam_rate, std::u16string& spam_reason,
                                 std::u16string& spam_version, std::int32_t& result,
                                 std::int32_t& action) = 0;
  // One decoded part: viruses and content-filtering rules. name: in, the part's name; out,
  // the changed object's name. changed: the bytes that are to replace the part.
  virtual bool CheckForVrsAndFlt(const char* data, std::uint64_t length, std::u16string& name,
                                 std::vector<char>& changed, std::int32_t& result,
                                 std::int32_t& action) = 0;
  // The same for a part whose bytes are [offset, offset + length) of a buffer (the
  // message's, or the one a large part was decoded into), which the scanner may read a
  // piece at a time (giving back the pages behind, see Mail::CBuffer::Drop).
  virtual bool CheckPartForVrsAndFlt(const Mail::CBuffer& buffer, std::uint64_t offset,
                                     std::uint64_t length, std::u16string& name,
                                     std::vector<char>& changed, std::int32_t& result,
                                     std::int32_t& action) {
    return CheckForVrsAndFlt(buffer.data() + offset, length, name, changed, result, action);
  }
  // The notice that takes the place of a part that could not be checked (its scan failed,
  // its coding ends broken, it is nested too deep), as the changed data of an infected one
  // does. name: in, the part's name; out, the notice's name. notice: the notice's bytes.
  virtual void UncheckedPartNotice(std::u16string& name, std::vector<char>& notice);
};

class IMailAddressCollector {
 public:
  virtual ~IMailAddressCollector() = default;
  // local part "@" domain
  virtual void AddAddress(const std::string& address) = 0;
};

class CMimeMsg {
 public:
  // Indexes a copy of [bytes, bytes + length); the scanner is not owned.
  CMimeMsg(const char* bytes, std::uint64_t length, IMIMEScanner* scanner);
  // Indexes the buffer itself (see Mail::CMessage).
  CMimeMsg(std::shared_ptr<const Mail::CBuffer> buffer, Mail::BuilderMaker builders, IMIMEScanner* scanner);
  virtual ~CMimeMsg();

  const std::shared_ptr<Mail::CMessage>& message() const { return message_; }
  IMIMEScanner* scanner() const { return scanner_; }

  void CollectFromAddresses(IMailAddressCollector& collector) const;
  void CollectToAddresses(IMailAddressCollector& collector) const;
  void CollectCcAddresses(IMailAddressCollector& collector) const;
  void CollectBccAddresses(IMailAddressCollector& collector) const;

  // The message check: spam lines, a new Subject. False: the message is not to be delivered.
  bool CheckSpam();
  // The part check of the whole message (empty name, default result false).
  bool CheckParts();

 private:
  IMIMEScanner* scanner_;
  std::shared_ptr<Mail::CMessage> message_;
};

}  // namespace mime
