#include "framework/isa_mime_scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "com/dispatch.h"
#include "com/remote.h"
#include "framework/isa_filter.h"
#include "mail/charset.h"
#include "records/data_info.h"
#include "support/scan_deadline.h"
#include "support/trace.h"
#include "win/codepage.h"
#include "win/utf8.h"

namespace isa {

namespace {

// The engine's reason as one line of a protocol reply: control bytes as blanks, at most 200
// bytes (never a UTF-8 sequence cut), no ending blank or full stop.
std::string ReasonLine(const std::string& why) {
  std::string line;
  for (char ch : why) {
    const unsigned char u = static_cast<unsigned char>(ch);
    line += u < 0x20 || u == 0x7F ? ' ' : ch;
  }
  if (line.size() > 200) {
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
  return line;
}

bool IsPartialSubtype(const std::string& s) {
  static const char kPartial[] = "partial";
  if (s.size() != sizeof kPartial - 1) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]) != kPartial[i]) return false;
  return true;
}

// A fragment of a larger mail: the message, or a part inside it, has the
// subtype "partial" (message/partial).
bool IsPartialMessage(const Mail::CMessageIndex& entity, int depth = 0) {
  if (IsPartialSubtype(entity.media_subtype())) return true;
  if (depth > 64) return false;
  for (const auto& part : entity.parts())
    if (part.index && IsPartialMessage(*part.index, depth + 1)) return true;
  return entity.enclosed() && IsPartialMessage(*entity.enclosed(), depth + 1);
}

const char16_t kFile[] = u"Common/ISAMimeScanner/ISAMimeScanner";

// Frees the BSTRs of one request on every way out.
struct Bstrs {
  CComBSTR data, changed, scan, detail, result, updated, file;
};

BSTR BytesBstr(const char* data, std::uint64_t length) {
  if (length > 0xFFFFFFFFull) throw std::bad_alloc();
  BSTR b = SysAllocStringByteLen(data, static_cast<UINT>(length));
  if (!b) throw std::bad_alloc();
  return b;
}

// The bytes into a file the file storage made (by its full path).
// Bytes of a buffer from `offset` on are written a piece at a time, its pages given back
// behind them; other bytes at once.
// A scan copy that cannot be written for want of room (a full disk, a file size limit, no
// memory or descriptor left) is no failure of the check: the message is to be tried again.
struct CNoRoomForCopy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool IsResourceErrno(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == ENOMEM || error == EMFILE ||
         error == ENFILE;
}

[[noreturn]] void CopyFailed(const char* what, int error) {
  const std::string text = std::string("The temporary file cannot be ") + what + " (errno " + std::to_string(error) + ").";
  if (IsResourceErrno(error)) throw CNoRoomForCopy(text);
  throw std::runtime_error(text);
}

// The file storage's disk is full (ERROR_DISK_FULL, or STG_E_MEDIUMFULL), or it has no memory.
bool IsNoRoomAnswer(HRESULT hr) {
  return hr == static_cast<HRESULT>(0x80070070u) || hr == static_cast<HRESULT>(0x80030070u) || hr == E_OUTOFMEMORY;
}

void WriteWhole(const std::u16string& path, const char* data, std::uint64_t length,
                const Mail::CBuffer* from = nullptr, std::uint64_t offset = 0) {
  const int fd = open(vxl::ToUtf8(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) CopyFailed("opened", errno);
  const std::uint64_t piece = from ? CISAMimeScanner::kFileThreshold : 1u << 30;
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = pwrite(fd, data + done, static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece)),
                             static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      close(fd);
      CopyFailed("written", error);
    }
    if (from) from->Drop(offset + done, static_cast<std::uint64_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  close(fd);
}

// The whole file back (a part the engine cured in place).
void ReadWhole(const std::u16string& path, std::vector<char>& out) {
  const int fd = open(vxl::ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::runtime_error("The cured file cannot be opened (errno " + std::to_string(errno) + ").");
  out.clear();
  char piece[65536];
  for (;;) {
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      throw std::runtime_error("The cured file cannot be read (errno " + std::to_string(error) + ").");
    }
    if (n == 0) break;
    out.insert(out.end(), piece, piece + n);
  }
  close(fd);
}

}  // namespace

template <class F>
void CISAMimeScanner::CMailAddressCollector<F>::AddAddress(const std::string& address) {
  std::u16string wide;
  if (!vxl::CodePageToWide(CP_ACP, address, &wide)) wide = vxl::FromUtf8(address);
  f_(wide);
}

// What a failed request met, from its HRESULT.
CISAMimeScanner::Failure CISAMimeScanner::FailureOf(HRESULT hr) {
  if (vxl::com::IsBusyAnswer(hr)) return Failure::kBusy;
  if (hr == VXL_E_ENGINE_UNAVAILABLE) return Failure::kNoEngine;
  if (hr == VXL_E_NO_ROOM || IsNoRoomAnswer(hr)) return Failure::kNoRoom;
  // Gone (a dead peer), not started again, or not ready (starting or stopping).
  if (hr == vxl::com::kDeadPeer || hr == CO_E_SERVER_EXEC_FAILURE || hr == RPC_E_DISCONNECTED ||
      hr == RPC_E_SERVER_DIED || hr == CO_E_OBJNOTCONNECTED || hr == E_ABORT)
    return Failure::kNoService;
  return Failure::kBroken;
}

// Logs the failure being handled (the same texts as the framework's boundaries) and notes
// what it met.
void CISAMimeScanner::LogFailure(int line) {
  LogCurrentException(kFile, line);
  Failure failure = Failure::kBroken;
  try {
    throw;
  } catch (const HRXEx& e) {
    failure = FailureOf(e.Code());
  } catch (const CNoRoomForCopy&) {
    failure = Failure::kNoRoom;
  } catch (const std::bad_alloc&) {
    failure = Failure::kNoRoom;
  } catch (...) {
  }
  switch (failure) {
    case Failure::kBusy: busy_ = true; break;
    case Failure::kNoEngine:
      if (missing_ == Missing::kNone) missing_ = Missing::kEngine;
      break;
    case Failure::kNoService: missing_ = Missing::kService; break;
    case Failure::kNoRoom: noRoom_ = true; break;
    case Failure::kBroken: break;
  }
}

CISAMimeScanner::CISAMimeScanner() : scanService_(CLSID_VXLScanService), fileStorage_(CLSID_VXLFileStorage) {
  if (!scanService_.ClassId() || !fileStorage_.ClassId()) HRX hr = E_OUTOFMEMORY;  // throws
  auto sender = [this](const std::u16string& a) { AddSender(a); };
  auto recipient = [this](const std::u16string& a) { AddRecipient(a); };
  senderCollector_ = std::make_unique<CMailAddressCollector<decltype(sender)>>(sender);
  recipientCollector_ = std::make_unique<CMailAddressCollector<decltype(recipient)>>(recipient);
}

CISAMimeScanner::~CISAMimeScanner() {
  fileStorage_.ReleaseAll();
  scanService_.ReleaseAll();
}

void CISAMimeScanner::SetClientEndPoint(const std::u16string& ip, const std::u16string& user) {
  clientEndPoint_ = ip;
  if (!user.empty()) clientEndPoint_ += u";" + user;
}

void CISAMimeScanner::SetEnvelope(const std::u16string& sender, const std::vector<std::u16string>& recipients) {
  envelope_ = true;
  envelopeSender_ = sender;
  envelopeRecipients_ = recipients;
}

void CISAMimeScanner::ClearEnvelope() {
  envelope_ = false;
  envelopeSender_.clear();
  envelopeRecipients_.clear();
}

void CISAMimeScanner::AddSender(const std::u16string& address) {
  if (address.empty()) return;
  if (!senders_.empty()) senders_ += u";";
  senders_ += address;
}

void CISAMimeScanner::AddRecipient(const std::u16string& address) {
  if (address.empty()) return;
  if (!recipients_.empty()) recipients_ += u";";
  recipients_ += address;
  ++recipientCount_;
}

VXLCORE::ScanDataInfo CISAMimeScanner::RequestInfo(VXLCORE::DataTypeValue type) const {
  VXLCORE::ScanDataInfo scan;
  scan.SetValue<VXLCORE::sdpDataType>(type);
  scan.SetValue<VXLCORE::sdpDataSource>(SourceText());
  scan.SetValue<VXLCORE::sdpDataDestination>(DestinationText());
  scan.SetValue<VXLCORE::sdpTransProtocolName>(m_protocol);
  return scan;
}

std::u16string CISAMimeScanner::SourceText() const {
  std::u16string s = m_direction ? clientEndPoint_ : m_serverEndPoint;
  if (!senders_.empty()) s += u";" + senders_;
  return s;
}

std::u16string CISAMimeScanner::DestinationText() const {
  std::u16string s = m_direction ? m_serverEndPoint : clientEndPoint_;
  if (!recipients_.empty()) s += u";" + recipients_;
  return s;
}

bool CISAMimeScanner::CheckForSpmAndFlt(const char* data, std::uint64_t length, std::u16string& subject,
                                        std::u16string& spamRate, std::u16string& spamReason,
                                        std::u16string& spamVersion, std::int32_t& result, std::int32_t& action) {
  CTraceScope scope(kFile, __LINE__, u"CISAMimeScanner::CheckForSpmAndFlt");
  // A new message: nothing known of it yet.
  receivedClean_ = false;
  partFound_ = false;
  messageCounted_ = false;
  partCounted_ = false;
  redirect_.clear();
  try {
    VXLCORE::ScanDataInfo scan = RequestInfo(VXLCORE::dtvMessage);
    // With the message's own anti-virus verdict (in a buffer; the service leaves out a
    // message named by its path), so that a clean message needs no request of its own
    // after the part checks.
    // SMTP carries the envelope: a message to be redirected goes to the redirect address.
    scan.SetValue<VXLCORE::sdpDataScanningType>(static_cast<VXLCORE::DataScanningTypeValue>(
        22 | (m_scanWholeMessage ? VXLCORE::dstMessageAntivirus : 0) | (envelope_ ? VXLCORE::dstCanRedirect : 0)));
    if (envelope_) scan.SetValue<VXLCORE::sdpEnvelopeSender>(envelopeSender_);
    VXLCORE::DetailDataInfo detail;
    detail.SetValue<VXLCORE::ddpNumberOfRecipients>(recipientCount_);
    detail.SetValue<VXLCORE::ddpMessageSubject>(subject);
    detail.SetValue<VXLCORE::ddpHasAttachment>(m_namedAttachment);
    detail.SetValue<VXLCORE::ddpUrlIsUnicode>(false);

    Bstrs b;
    const std::u16string mapped = FileOf(data, length);
    if (mapped.empty())
      b.data.Attach(BytesBstr(data, length));
    else
      b.file = CComBSTR(mapped);
    b.scan.Attach(VXLCORE::SaveDataInfoToBSTR(scan));
    b.detail.Attach(VXLCORE::SaveDataInfoToBSTR(detail));
    UINT executed = 0;
    // A service that does not answer by the deadline is taken for a busy one.
    vxl::com::CallTimeoutScope deadline(vxl::ScanCallDeadlineMs(length));
    IVXLScanService* service = scanService_.GetComponent();
    HRX hr = b.file.m_str
                 ? service->ProceedDataInFile(b.file, &b.changed, b.scan, b.detail, &executed, &b.result, &b.updated)
                 : service->ProceedDataInBuff(b.data, &b.changed, b.scan, b.detail, &executed, &b.result, &b.updated);
    if (executed != 0) {
      VXLCORE::ProceedResultInfo res;
      VXLCORE::UpdatedDataInfo upd;
      VXLCORE::LoadDataInfoFromBSTR(b.result, res);
      VXLCORE::LoadDataInfoFromBSTR(b.updated, upd);
      bool filtered = false;
      if (executed & VXLCORE::dstFiltering) {
        result = res.GetValue<VXLCORE::prpFilterResult>();
        if (result == 7) {
          action = res.GetValue<VXLCORE::prpFilterAction>();
          filtered = true;
        }
      }
      if (!filtered && (executed & VXLCORE::dstAntispam)) {
        result = res.GetValue<VXLCORE::prpSpamResult>();
        action = res.GetValue<VXLCORE::prpSpamAction>();
        spamRate = upd.GetValue<VXLCORE::udpSpamScore>();
        spamReason = upd.GetValue<VXLCORE::udpSpamDetails>();
        // Left out while the spam engine's version is not known.
        if (upd.IsPresent<VXLCORE::udpSpamVersion>()) spamVersion = upd.GetValue<VXLCORE::udpSpamVersion>();
        if (action == 7 && upd.IsPresent<VXLCORE::udpRedirectAddress>())
          redirect_ = upd.GetValue<VXLCORE::udpRedirectAddress>();
      } else if (!filtered) {
        // The spam check did not run (switched off in the profile, or it failed): the
        // message is marked neither way.
        result = 5;
      }
      if (action == 4) subject = upd.GetValue<VXLCORE::udpMessageSubject>();
      // An action that removes the message: the mail check does not deliver it.
      if (result != 0 && (action == 0 || action == 1 || action == 5))
        refusal_ = result == 7 ? Refusal::kFiltered : result == 6 ? Refusal::kSpam : Refusal::kInfected;
      if (executed & VXLCORE::dstMessageAntivirus) receivedClean_ = res.GetValue<VXLCORE::prpVirusResult>() == 0;
      // Without the message's own verdict (a message held in a file, or a check that
      // failed) the service counts the message here only for a spam or filter finding.
      const bool found = ((executed & VXLCORE::dstFiltering) && res.GetValue<VXLCORE::prpFilterResult>() != 0) ||
                         ((executed & VXLCORE::dstAntispam) && res.GetValue<VXLCORE::prpSpamResult>() != 0);
      messageCounted_ = !m_scanWholeMessage || (executed & VXLCORE::dstMessageAntivirus) || found;
    }
    return true;
  } catch (...) {
    LogFailure(__LINE__);
    return false;
  }
}

bool CISAMimeScanner::CheckForVrsAndFlt(const char* data, std::uint64_t length, std::u16string& name,
                                        std::vector<char>& changed, std::int32_t& result, std::int32_t& action) {
  CTraceScope scope(kFile, __LINE__, u"CISAMimeScanner::CheckForVrsAndFlt");
  const bool done = ScanObject(data, length, name, changed, result, action,
                               26 | VXLCORE::dstDeliversCured | VXLCORE::dstPartOfMessage);
  if (!done || result != 0) partFound_ = true;
  if (done && result != 0) partCounted_ = true;
  return done;
}

bool CISAMimeScanner::CheckPartForVrsAndFlt(const Mail::CBuffer& buffer, std::uint64_t offset, std::uint64_t length,
                                            std::u16string& name, std::vector<char>& changed, std::int32_t& result,
                                            std::int32_t& action) {
  CTraceScope scope(kFile, __LINE__, u"CISAMimeScanner::CheckPartForVrsAndFlt");
  const bool done = ScanObject(buffer.data() + offset, length, name, changed, result, action,
                               26 | VXLCORE::dstDeliversCured | VXLCORE::dstPartOfMessage, &buffer, offset);
  if (!done || result != 0) partFound_ = true;
  if (done && result != 0) partCounted_ = true;
  return done;
}

bool CISAMimeScanner::CheckMessageForVrs(const char* data, std::uint64_t length, std::u16string& name,
                                         std::int32_t& result, std::int32_t& action) {
  CTraceScope scope(kFile, __LINE__, u"CISAMimeScanner::CheckMessageForVrs");
  std::vector<char> changed;
  // The message's one count, when nothing counted it before.
  const bool counted = messageCounted_ || partCounted_;
  return ScanObject(data, length, name, changed, result, action,
                    VXLCORE::dstAntivirus | (counted ? VXLCORE::dstPartOfMessage : 0));
}

bool CISAMimeScanner::ScanObject(const char* data, std::uint64_t length, std::u16string& name,
                                 std::vector<char>& changed, std::int32_t& result, std::int32_t& action,
                                 std::int32_t checks, const Mail::CBuffer* from, std::uint64_t offset) {
  Bstrs b;
  IVXLFileStorage* storage = nullptr;
  // Room of the ledger taken for a scan copy, given back on every way out.
  struct Held {
    http::CHeldBytes* ledger = nullptr;
    std::string account;
    std::uint64_t n = 0;
    void Keep(http::CHeldBytes* l, const std::string& a, std::uint64_t count) {
      ledger = l;
      account = a;
      n = count;
    }
    ~Held() {
      if (ledger) ledger->Give(account, n);
    }
  } held;
  try {
    VXLCORE::ScanDataInfo scan = RequestInfo(VXLCORE::dtvFile);
    scan.SetValue<VXLCORE::sdpDataScanningType>(static_cast<VXLCORE::DataScanningTypeValue>(checks));
    // The whole message in its mapped file as it is; a large part in a file of its own,
    // written here (no copy of it crosses the component call); else a buffer.
    const std::u16string mapped = FileOf(data, length);
    if (!mapped.empty()) {
      b.file = CComBSTR(mapped);
    } else if (length > kFileThreshold) {
      // The copy's room is taken first and given back when the copy goes.
      const char* limit = nullptr;
      if (ledger_ && !ledger_->Take(account_, length, &limit)) {
        bound_ = limit ? limit : "";
        throw CNoRoomForCopy("The part's scan copy would pass the bound " + bound_ + " of what is held.");
      }
      if (ledger_) held.Keep(ledger_, account_, length);
      try {
        storage = fileStorage_.GetComponent();
        // Made at its size: the storage's own bound takes the whole copy into account at once.
        HRX hr = storage->CreateNewFileWithSize(length, &b.file);
      } catch (const HRXEx& e) {
        // The storage refused a file for want of room, or could not be reached: either way
        // the part is not checked now, and the message waits for a later try.
        if (e.Code() == VXL_E_FILESTORAGE_BOUND) {
          bound_ = kFileStorageBoundName;
          throw CNoRoomForCopy("The part's scan copy would pass the file storage's bound " + bound_ + ".");
        }
        if (IsNoRoomAnswer(e.Code())) throw CNoRoomForCopy("The file storage has no room for the part's scan copy.");
        storageDown_ = true;
        throw;
      }
      WriteWhole(std::u16string(b.file.m_str, SysStringLen(b.file.m_str)), data, length, from, offset);
    } else {
      b.data.Attach(BytesBstr(data, length));
    }
    VXLCORE::DetailDataInfo detail;
    detail.SetValue<VXLCORE::ddpNumberOfRecipients>(recipientCount_);
    detail.SetValue<VXLCORE::ddpFileName>(name);
    detail.SetValue<VXLCORE::ddpFileSize>(length);
    b.scan.Attach(VXLCORE::SaveDataInfoToBSTR(scan));
    b.detail.Attach(VXLCORE::SaveDataInfoToBSTR(detail));
    UINT executed = 0;
    vxl::com::CallTimeoutScope deadline(vxl::ScanCallDeadlineMs(length));
    IVXLScanService* service = scanService_.GetComponent();
    HRX hr = b.file.m_str
                 ? service->ProceedDataInFile(b.file, &b.changed, b.scan, b.detail, &executed, &b.result, &b.updated)
                 : service->ProceedDataInBuff(b.data, &b.changed, b.scan, b.detail, &executed, &b.result, &b.updated);
    if (executed != 0) {
      VXLCORE::ProceedResultInfo res;
      VXLCORE::LoadDataInfoFromBSTR(b.result, res);
      bool filtered = false;
      if (executed & VXLCORE::dstFiltering) {
        result = res.GetValue<VXLCORE::prpFilterResult>();
        if (result == 7) {
          action = res.GetValue<VXLCORE::prpFilterAction>();
          filtered = true;
        }
      }
      if (!filtered && (executed & VXLCORE::dstAntivirus)) {
        result = res.GetValue<VXLCORE::prpVirusResult>();
        action = res.GetValue<VXLCORE::prpVirusAction>();
      }
      lastScanReason_.clear();
      if (result != 0) {
        VXLCORE::UpdatedDataInfo upd;
        VXLCORE::LoadDataInfoFromBSTR(b.updated, upd);
        if (!filtered && result == QVN::BadObject && upd.IsPresent<VXLCORE::udpViruses>())
          lastScanReason_ = ReasonLine(vxl::ToUtf8(upd.GetValue<VXLCORE::udpViruses>()));
        // Only an object replaced by a notice gets a new name; a cured or skipped one
        // keeps its own.
        if (upd.IsPresent<VXLCORE::udpFileName>()) name = upd.GetValue<VXLCORE::udpFileName>();
        const UINT n = b.changed.ByteLength();
        changed.resize(n);
        if (n) std::memcpy(changed.data(), reinterpret_cast<const char*>(b.changed.m_str), n);
        // A part cured in its file (the engine cures a file in place): the cured bytes are
        // read back, as they are what the part becomes.
        if (action == 3 && n == 0 && b.file.m_str && storage)
          ReadWhole(std::u16string(b.file.m_str, SysStringLen(b.file.m_str)), changed);
      }
    }
    if (b.file.m_str && storage) {
      hr = storage->RemoveFile(b.file);
    }
    return true;
  } catch (...) {
    LogFailure(__LINE__);
    if (b.file.m_str && storage) {
      // Once more on the way out (also after a failed removal); its result is not used.
      try {
        storage->RemoveFile(b.file);
      } catch (...) {
      }
    }
    return false;
  }
}

void CISAMimeScanner::UncheckedPartNotice(std::u16string& name, std::vector<char>& notice) {
  CTraceScope scope(kFile, __LINE__, u"CISAMimeScanner::UncheckedPartNotice");
  // A message a request of which found the service busy or missing is not delivered:
  // no request for its notices.
  if (busy_ || missing_ != Missing::kNone || noRoom_ || storageDown_)
    return mime::IMIMEScanner::UncheckedPartNotice(name, notice);
  try {
    VXLCORE::ScanDataInfo scan = RequestInfo(VXLCORE::dtvFile);
    scan.SetValue<VXLCORE::sdpDataScanningType>(VXLCORE::dstUncheckedNotice);
    VXLCORE::DetailDataInfo detail;
    detail.SetValue<VXLCORE::ddpNumberOfRecipients>(recipientCount_);
    detail.SetValue<VXLCORE::ddpFileName>(name);
    detail.SetValue<VXLCORE::ddpFileSize>(0);
    Bstrs b;
    b.data.Attach(BytesBstr("", 0));
    b.scan.Attach(VXLCORE::SaveDataInfoToBSTR(scan));
    b.detail.Attach(VXLCORE::SaveDataInfoToBSTR(detail));
    UINT executed = 0;
    vxl::com::CallTimeoutScope deadline(vxl::ScanCallDeadlineMs());
    IVXLScanService* service = scanService_.GetComponent();
    HRX hr = service->ProceedDataInBuff(b.data, &b.changed, b.scan, b.detail, &executed, &b.result, &b.updated);
    const UINT n = b.changed.ByteLength();
    if ((executed & VXLCORE::dstUncheckedNotice) && n != 0) {
      VXLCORE::UpdatedDataInfo upd;
      VXLCORE::LoadDataInfoFromBSTR(b.updated, upd);
      const std::u16string renamed = upd.GetValue<VXLCORE::udpFileName>();
      notice.assign(reinterpret_cast<const char*>(b.changed.m_str), reinterpret_cast<const char*>(b.changed.m_str) + n);
      name = renamed;
      return;
    }
    if (IsLogLevelEnabled1())
      WriteLog1(kFile, __LINE__, u"The scanning service made no notice for the part " + name +
                                     u" that could not be checked; it gets the fixed notice.");
  } catch (...) {
    // Only logged: the part gets the fixed notice, and the message goes on as it would.
    LogCurrentException(kFile, __LINE__);
  }
  mime::IMIMEScanner::UncheckedPartNotice(name, notice);
}

std::u16string CISAMimeScanner::FileOf(const char* data, std::uint64_t length) const {
  if (!current_ || data != current_->data().data() || length != current_->data().size()) return std::u16string();
  return vxl::FromUtf8(current_->buffer()->path());
}

bool CISAMimeScanner::ScanMessage(std::string message, const Deliver& deliver) {
  mime::CMimeMsg msg(message.data(), message.size(), this);
  std::string().swap(message);
  return ScanModel(msg, deliver);
}

bool CISAMimeScanner::ScanMessage(std::shared_ptr<const Mail::CBuffer> message, Mail::BuilderMaker builders,
                                  const Deliver& deliver) {
  mime::CMimeMsg msg(std::move(message), std::move(builders), this);
  return ScanModel(msg, deliver);
}

bool CISAMimeScanner::ScanModel(mime::CMimeMsg& msg, const Deliver& deliver) {
  struct Clear {
    CISAMimeScanner& s;
    ~Clear() {
      s.ClearSenders();
      s.ClearRecipients();
      s.current_ = nullptr;
    }
  } clear{*this};
  current_ = msg.message().get();
  busy_ = false;
  missing_ = Missing::kNone;
  noRoom_ = false;
  storageDown_ = false;
  bound_.clear();
  refusal_ = Refusal::kNone;
  uncheckedReason_.clear();
  if (envelope_) {
    // The envelope says where the message goes and who sends it; the header fields are
    // only what the sender wrote.
    AddSender(envelopeSender_);
    for (const std::u16string& r : envelopeRecipients_) AddRecipient(r);
  } else {
    msg.CollectFromAddresses(SenderCollector());
    msg.CollectToAddresses(RecipientCollector());
    msg.CollectCcAddresses(RecipientCollector());
    msg.CollectBccAddresses(RecipientCollector());
  }
  Mail::CMessage& m = *msg.message();
  // One flag of the request, told by protocol: SMTP tells a partial message,
  // POP3 a part named in its Content-Type.
  m_namedAttachment = m_protocol == u"SMTP" ? IsPartialMessage(m.index()) : m.HasNamedAttachment(m.index());
  if (!msg.CheckSpam() || !msg.CheckParts()) return false;
  // A part the busy (or absent) service could not check, or that found no room for its
  // check, would be replaced as unchecked: the whole message waits for a later try instead.
  if (busy_ || missing_ != Missing::kNone || noRoom_ || storageDown_) return false;
  if (!m.changes().empty()) m.ApplyChanges();
  if (!CheckWholeMessage(m)) return false;
  refusal_ = Refusal::kNone;
  deliver(m.buffer());
  return true;
}

bool CISAMimeScanner::CheckWholeMessage(const Mail::CMessage& m) {
  // Once, as one object, as it is to be delivered: the message as received with its spam
  // lines and with what the part checks replaced or removed. So what it finds is what no
  // part accounts for: text outside the parts, parts the model did not see, encodings no
  // part check decodes. The engine reads the mail itself.
  if (m.data().empty() || !m_scanWholeMessage) return true;
  // The spam check's request scanned the message as received, found it clean, and no part
  // check found anything: what is delivered is that message with the spam lines (and
  // with notices for what the model could not check), so it needs no request of its own.
  const bool known = receivedClean_ && !partFound_;
  receivedClean_ = false;
  if (known) return true;
  const std::u16string subject = RodOdeda::DecodeHeaderText(m.index().GetSubject());
  std::u16string name = subject.empty() ? std::u16string(u"(message)") : u"(message) " + subject;
  const std::u16string shown = name;
  std::int32_t result = 0, action = 2;
  if (!CheckMessageForVrs(m.data().data(), m.data().size(), name, result, action)) return false;
  if (result == 0 || action == 2) return true;
  if (result == QVN::BadObject) {
    // Not a virus: the engine could not check the message (past its limits). It is not
    // delivered, and the sender is told that reason, not a virus.
    if (IsLogLevelEnabled0())
      WriteLog0(kFile, __LINE__,
                u"The message " + shown + u" could not be checked (" + vxl::FromUtf8(lastScanReason_) +
                    u"); it is not delivered.");
    uncheckedReason_ = lastScanReason_;
    refusal_ = Refusal::kUnchecked;
    return false;
  }
  // An infected message with no part that can be taken out: not delivered.
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              u"The message " + shown + u" is infected outside the parts that could be checked; it is not delivered.");
  refusal_ = Refusal::kInfected;
  return false;
}

}  // namespace isa
