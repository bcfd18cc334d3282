// Scan-data records: sets of optional typed properties describing one scanned
// object, the service's answer and what it changed, with their byte form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "com/bstr.h"
#include "records/archive.h"
#include "records/scan_codes.h"

namespace VXLCORE {

// Kind of data.
enum DataTypeValue : std::int32_t { dtvUrl = 0, dtvFile = 1, dtvMessage = 2 };

// Scans requested or run; a bit set (other bits travel unchanged).
enum DataScanningTypeValue : std::int32_t {
  dstUrlCheck = 1,
  dstFiltering = 2,
  dstAntispam = 4,
  dstAntivirus = 8,
  // For a message (data type 2) in a buffer: the anti-virus check of the whole message as
  // one object, its verdict alone (result property 6; no action, incident or changed data).
  dstMessageAntivirus = 32,
  // For a file (data type 1) that its filter could not check (its scan failed, its coding
  // could not be decoded): nothing is scanned; the answer is the notice that takes the
  // object's place, made from the destination profile's anti-virus texts as for an object
  // the engine could not check (result property 6 BadObject, property 7 Deleted, the
  // notice's name in updated property 0, the reason in property 3, the notice as the
  // changed data).
  dstUncheckedNotice = 64,
  // What the road can carry out, told by the filter (nothing is scanned for these bits):
  // it delivers a cured object in place of the scanned one (the changed data of a buffer,
  // the file the engine cured in place). Without it a curable object gets the action of
  // an infected one.
  dstDeliversCured = 128,
  // It carries the envelope and can send a message to the redirect address instead of its
  // recipients (SMTP). Without it a spam message to be redirected is moved to junk.
  dstCanRedirect = 256,
  // For a file (data type 1) that its filter blocks again from what a scan of the same
  // object found before (the web filter's verdict cache): nothing is scanned; the finding
  // travels in the request (sdpRememberedFinding, as the service wrote it into
  // udpFinding) and the action stage runs on it as on a scan's, with its incident, event
  // and counts. With the check's bit: 8 a threat, 2 a filtered object.
  dstRememberedFinding = 512,
  // For a file (data type 1) that is a part of a message, or the message checked again
  // after its parts: the message's own request counts it, so a clean verdict counts
  // nothing (a finding counts as ever).
  dstPartOfMessage = 1024,
  // For a URL (data type 0) whose block its filter does not apply (a method other than GET
  // outside the enforce mode: what it brings is scanned): a URL the check would block is
  // answered as one it lets on (no incident, event or count); its trust applies.
  dstUrlTrustOnly = 2048,
};

// What the data is and which scans to run.
enum ScanDataProps : std::int32_t {
  sdpDataType = 0,
  sdpDataSource = 1,
  sdpDataDestination = 2,
  sdpTransProtocolName = 3,
  sdpDataScanningType = 4,
  // The envelope's sender (SMTP's MAIL FROM), when the road carries one: the spam lists
  // decide on it.
  sdpEnvelopeSender = 5,
  // With dstRememberedFinding: the finding the service answered the scan with (udpFinding).
  sdpRememberedFinding = 6,
};

// Details of the object.
enum DetailDataProps : std::int32_t {
  ddpNumberOfRecipients = 0,
  ddpFileName = 1,
  ddpFileSize = 2,
  ddpMessageSubject = 3,
  ddpHasAttachment = 4,
  ddpUrl = 5,
  ddpUrlIsUnicode = 6,
};

// Result and action of each scan that ran.
enum ProceedResultProps : std::int32_t {
  prpUrlResult = 0,
  prpUrlAction = 1,
  prpFilterResult = 2,
  prpFilterAction = 3,
  prpSpamResult = 4,
  prpSpamAction = 5,
  prpVirusResult = 6,
  prpVirusAction = 7,
};

// Texts the service changed or produced.
enum UpdatedDataProps : std::int32_t {
  udpFileName = 0,
  udpMessageSubject = 1,
  udpRedirectAddress = 2,
  udpViruses = 3,
  udpSpamScore = 4,
  udpSpamDetails = 5,
  udpSpamVersion = 6,
  // A scan's finding as the service reads it back (sdpRememberedFinding): written with a
  // threat or a filtered object; a filter keeps it as it is, unread.
  udpFinding = 7,
};

// Value type of property I of enumeration E.
template <typename E, int I>
struct data_info_property;

#define VXLCORE_PROPERTY(E, I, T) \
  template <>                     \
  struct data_info_property<E, I> { typedef T type; }

VXLCORE_PROPERTY(ScanDataProps, sdpDataType, DataTypeValue);
VXLCORE_PROPERTY(ScanDataProps, sdpDataSource, std::u16string);
VXLCORE_PROPERTY(ScanDataProps, sdpDataDestination, std::u16string);
VXLCORE_PROPERTY(ScanDataProps, sdpTransProtocolName, std::u16string);
VXLCORE_PROPERTY(ScanDataProps, sdpDataScanningType, DataScanningTypeValue);
VXLCORE_PROPERTY(ScanDataProps, sdpEnvelopeSender, std::u16string);
VXLCORE_PROPERTY(ScanDataProps, sdpRememberedFinding, std::u16string);

VXLCORE_PROPERTY(DetailDataProps, ddpNumberOfRecipients, std::uint32_t);
VXLCORE_PROPERTY(DetailDataProps, ddpFileName, std::u16string);
VXLCORE_PROPERTY(DetailDataProps, ddpFileSize, std::uint64_t);
VXLCORE_PROPERTY(DetailDataProps, ddpMessageSubject, std::u16string);
VXLCORE_PROPERTY(DetailDataProps, ddpHasAttachment, bool);
VXLCORE_PROPERTY(DetailDataProps, ddpUrl, std::u16string);
VXLCORE_PROPERTY(DetailDataProps, ddpUrlIsUnicode, bool);

VXLCORE_PROPERTY(ProceedResultProps, prpUrlResult, QVN::ScanResult);
VXLCORE_PROPERTY(ProceedResultProps, prpUrlAction, QVN::ScanAction);
VXLCORE_PROPERTY(ProceedResultProps, prpFilterResult, QVN::ScanResult);
VXLCORE_PROPERTY(ProceedResultProps, prpFilterAction, QVN::ScanAction);
VXLCORE_PROPERTY(ProceedResultProps, prpSpamResult, QVN::ScanResult);
VXLCORE_PROPERTY(ProceedResultProps, prpSpamAction, QVN::ScanAction);
VXLCORE_PROPERTY(ProceedResultProps, prpVirusResult, QVN::ScanResult);
VXLCORE_PROPERTY(ProceedResultProps, prpVirusAction, QVN::ScanAction);

VXLCORE_PROPERTY(UpdatedDataProps, udpFileName, std::u16string);
VXLCORE_PROPERTY(UpdatedDataProps, udpMessageSubject, std::u16string);
VXLCORE_PROPERTY(UpdatedDataProps, udpRedirectAddress, std::u16string);
VXLCORE_PROPERTY(UpdatedDataProps, udpViruses, std::u16string);
VXLCORE_PROPERTY(UpdatedDataProps, udpSpamScore, std::u16string);
VXLCORE_PROPERTY(UpdatedDataProps, udpSpamDetails, std::u16string);
VXLCORE_PROPERTY(UpdatedDataProps, udpSpamVersion, std::u16string);
VXLCORE_PROPERTY(UpdatedDataProps, udpFinding, std::u16string);

#undef VXLCORE_PROPERTY

constexpr const char* kPropertyNotFound = "Data information property was not found.";

// A record over enumeration E with properties First..Last (First is 0): a
// presence bit and a typed slot per property. Copies copy the values.
template <typename E, E First, E Last>
class data_info {
  static_assert(static_cast<int>(First) == 0, "records start at property 0");
  static_assert(static_cast<int>(Last) >= 0 && static_cast<int>(Last) < 32, "at most 32 properties");

 public:
  static constexpr int kCount = static_cast<int>(Last) + 1;
  static constexpr std::uint32_t kMask =
      kCount == 32 ? 0xFFFFFFFFu : ((std::uint32_t(1) << kCount) - 1);
  static constexpr std::uint32_t kClassVersion = 0;

  template <E I>
  using value_type = typename data_info_property<E, static_cast<int>(I)>::type;

  bool IsPresent(E i) const {
    int n = static_cast<int>(i);
    return n >= 0 && n < kCount && (presence_ >> n) & 1u;
  }
  template <E I>
  bool IsPresent() const {
    return IsPresent(I);
  }

  // Absent property: throws std::runtime_error(kPropertyNotFound).
  template <E I>
  const value_type<I>* GetValuePtr() const {
    if (!IsPresent(I)) throw std::runtime_error(kPropertyNotFound);
    return &*std::get<static_cast<int>(I)>(slots_);
  }
  template <E I>
  value_type<I>* GetValuePtr() {
    if (!IsPresent(I)) throw std::runtime_error(kPropertyNotFound);
    return &*std::get<static_cast<int>(I)>(slots_);
  }
  template <E I>
  const value_type<I>& GetValue() const {
    return *GetValuePtr<I>();
  }
  template <E I>
  value_type<I>& GetValue() {
    return *GetValuePtr<I>();
  }

  template <E I>
  void SetValue(const value_type<I>& value) {
    std::get<static_cast<int>(I)>(slots_) = value;
    presence_ |= std::uint32_t(1) << static_cast<int>(I);
  }
  template <E I>
  void RemoveValue() {
    std::get<static_cast<int>(I)>(slots_).reset();
    presence_ &= ~(std::uint32_t(1) << static_cast<int>(I));
  }

  // The presence bits (bit i = property i present).
  std::uint32_t GetPresence() const { return presence_; }

  // Appends the archive bytes: tracking flag 0, class version 0, presence
  // word, then each present value in index order.
  void Save(std::string& out) const {
    ArchiveWriter w(out);
    w.PutU8(0);
    w.PutU32(kClassVersion);
    w.PutU32(presence_);
    SaveSlots(w, std::make_index_sequence<kCount>());
  }

  // Replaces the record with the one the bytes hold. Presence bits beyond the
  // record's properties are ignored. On failure (archive_error) the record is
  // left as it was.
  void Load(const unsigned char* data, std::size_t size) {
    ArchiveReader r(data, size);
    r.GetU8();   // tracking flag
    r.GetU32();  // class version: read, not checked
    data_info loaded;
    loaded.presence_ = r.GetU32() & kMask;
    loaded.LoadSlots(r, std::make_index_sequence<kCount>());
    *this = std::move(loaded);
  }

  bool operator==(const data_info& o) const { return presence_ == o.presence_ && slots_ == o.slots_; }
  bool operator!=(const data_info& o) const { return !(*this == o); }

 private:
  template <std::size_t... Is>
  static auto SlotsOf(std::index_sequence<Is...>)
      -> std::tuple<std::optional<typename data_info_property<E, static_cast<int>(Is)>::type>...>;
  using Slots = decltype(SlotsOf(std::make_index_sequence<kCount>()));

  template <std::size_t... Is>
  void SaveSlots(ArchiveWriter& w, std::index_sequence<Is...>) const {
    (void)std::initializer_list<int>{
        ((presence_ >> Is) & 1u ? (w.Put(*std::get<Is>(slots_)), 0) : 0)...};
  }
  template <std::size_t... Is>
  void LoadSlots(ArchiveReader& r, std::index_sequence<Is...>) {
    (void)std::initializer_list<int>{((presence_ >> Is) & 1u ? (LoadOne<Is>(r), 0) : 0)...};
  }
  template <std::size_t I>
  void LoadOne(ArchiveReader& r) {
    typename data_info_property<E, static_cast<int>(I)>::type v{};
    r.Get(v);
    std::get<I>(slots_) = std::move(v);
  }

  std::uint32_t presence_ = 0;
  Slots slots_;
};

typedef data_info<ScanDataProps, sdpDataType, sdpRememberedFinding> ScanDataInfo;
typedef data_info<DetailDataProps, ddpNumberOfRecipients, ddpUrlIsUnicode> DetailDataInfo;
typedef data_info<ProceedResultProps, prpUrlResult, prpVirusAction> ProceedResultInfo;
typedef data_info<UpdatedDataProps, udpFileName, udpFinding> UpdatedDataInfo;

// The record's archive bytes in a new byte BSTR (owned by the caller).
// Throws std::bad_alloc when the BSTR cannot be allocated.
template <typename E, E First, E Last>
BSTR SaveDataInfoToBSTR(const data_info<E, First, Last>& record) {
  std::string bytes;
  record.Save(bytes);
  BSTR b = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

// Reads the record from the BSTR's bytes (SysStringByteLen of them; a null
// BSTR holds none). Throws archive_error on a short or malformed archive.
template <typename E, E First, E Last>
void LoadDataInfoFromBSTR(BSTR bstr, data_info<E, First, Last>& record) {
  record.Load(reinterpret_cast<const unsigned char*>(bstr), SysStringByteLen(bstr));
}

}  // namespace VXLCORE
