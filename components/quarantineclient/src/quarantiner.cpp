/*
 * Turns calls on a quarantine client into requests to the engine and the engine's results into
 * exceptions. Each request opens its own engine client, runs once and passes through Handle, which
 * throws for any result but success. The application code sits in an implementation object that
 * copies of a client share by reference count. Names and descriptions are packed into one byte
 * string when an object is stored and split again when it is listed. Listings are gathered in one
 * table for the whole process, under a lock, and reach the caller only when complete.
 */
#include "quarantineclient/quarantiner.h"

#include <atomic>
#include <cwchar>
#include <locale>
#include <mutex>

#include "quarantineclient/engine_quarantine.h"
#include "qvn/local_time.h"
#include "support/singleton.h"

namespace QVN {

// ---------------------------------------------------------------------------
// Errors.

void CQuarantinerExImpl::LoadTable(Messages& m) const {
  // The keys are cast to int because the error holds its code as an int; codes from 0x80000000 up
  // become negative on both sides and still match.
  m[static_cast<int>(0xE14A0001u)] = "QR_ERROR_BAD_RESTORE_FILE_NAME";
  m[static_cast<int>(0xE14A0002u)] = "QR_ERROR_GET_ENGINE";
  m[static_cast<int>(0xE14A0003u)] = "QR_ERROR_VOLUME_NOT_WRITABLE";
  m[static_cast<int>(0xE14A0004u)] = "QR_ERROR_FILE_TO_RESTORE_EXIST";
  m[static_cast<int>(0xE14A0005u)] = "QR_ERROR_WRONG_VERSION";
  m[static_cast<int>(0xE14A0006u)] = "QR_ERROR_NO_FREE_SPACE";
  m[static_cast<int>(0xE14A0007u)] = "QR_ERROR_FILE_INFECTED";
  m[static_cast<int>(0xE14A0008u)] = "QR_ERROR_UNSUPPORTED_VOLUME";
  m[static_cast<int>(0xE14A0009u)] = "QR_ERROR_SIZER_ERROR";
  m[static_cast<int>(0xE14A000Au)] = "QR_ERROR_NO_FREE_SPACE";
  m[2] = "File not found!";
  m[5] = "Access is denied!";
  m[32] = "The process cannot access the file because it is being used by another process!";
}

// ---------------------------------------------------------------------------
// The implementation object and the listing table.

class CQuarantinerImpl {
 public:
  virtual ~CQuarantinerImpl() = default;
  std::atomic<uint32_t> application{0};
  // The number of CQuarantiner objects that point here. It starts at 1 for the one that creates
  // it, and whoever brings it to 0 deletes the object.
  std::atomic<long> copies{1};
};

namespace {

// The listing table and the lock that runs one listing at a time in the process.
struct Listing {
  std::mutex lock;
  // Guarded by lock. After a failed listing it may hold part of the entries, so each listing
  // clears it first.
  QuarantinedList table;
};
Listing& TheListing() {
  static Listing* l = new Listing;  // lives as long as any caller may list
  return *l;
}

constexpr uint32_t kUnknownError = 0xFFFFFFFFu;

// A request's result as the operations see it: the RPC status for -1; a -1 with
// no status is a failure all the same ("Unknown error").
void Handle(int32_t result, const IQuarantineEngine& engine) {
  // The engine is passed in rather than its status: arguments are evaluated in no fixed order, so
  // a status read beside the request could be the one from before it. Here the request has already
  // returned.
  const uint32_t code = QuarantineResultCode(result, engine.Status());
  if (code != 0) throw CQuarantinerExImpl(code);
}

std::string Join(const std::u16string& name, const std::u16string& description, const std::string& additional) {
  std::string data;
  // The name is cut before it is narrowed. Narrowing can put in "?", which StoredName treats as a
  // cut mark, so the other order could lose the start of a name. StoredName never returns an empty
  // text, so the name is always the first part, where ListedItem looks for it. For example
  // C:\tmp\a.txt with description "d" and additional "x" gives a.txt, 0x01, d, 0x01, x.
  CQuarantiner::PrepareAdditionalData(data, CQuarantiner::Narrow(CQuarantiner::StoredName(name)));
  CQuarantiner::PrepareAdditionalData(data, description);
  CQuarantiner::PrepareAdditionalData(data, additional);
  return data;
}

}  // namespace

uint32_t QuarantineResultCode(int32_t result, RPC_STATUS status) {
  if (result == 0) return 0;
  // The status counts only for -1; with any other result it is ignored. A status of 1722 gives
  // 1722, and a status of 0 gives 0xFFFFFFFF, so a failure never turns into the 0 of success.
  if (result == -1) return status != 0 ? static_cast<uint32_t>(status) : kUnknownError;
  return static_cast<uint32_t>(result);
}

namespace {

// A listing's entry as the map holds it.
QuarantineItem ListedItem(const QuarantineEntry& entry) {
  QuarantineItem q;
  // An entry without additional data keeps an empty FileName and no Parts.
  if (entry.Data && !entry.Data->empty()) {
    const std::string& d = *entry.Data;
    size_t start = 0;
    // n separators give n + 1 parts, empty ones included: a, 0x01, 0x01, b is cut at 1 and 2 into
    // "a", "" and "b". At least one part is pushed, which the front() below relies on.
    for (;;) {
      size_t at = d.find('\x01', start);
      q.Parts.push_back(d.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
    q.FileName = CQuarantiner::Widen(q.Parts.front());
  }
  q.Time = entry.Time;
  q.DateText = CQuarantiner::Widen(LocalTimeText(q.Time));
  q.Extra = entry.Extra;
  return q;
}

}  // namespace

// ---------------------------------------------------------------------------

CQuarantiner::CQuarantiner() : impl_(new CQuarantinerImpl) {}

CQuarantiner::CQuarantiner(const CQuarantiner& other) : impl_(other.impl_) { ++impl_->copies; }

CQuarantiner& CQuarantiner::operator=(const CQuarantiner& other) {
  // Covers self-assignment and two copies that already share an implementation; the count must not
  // change for either.
  if (impl_ == other.impl_) return *this;
  ++other.impl_->copies;
  // The decrement's own result is tested, so of several threads letting go at once exactly one
  // sees 0 and deletes.
  if (--impl_->copies == 0) delete impl_;
  impl_ = other.impl_;
  return *this;
}

CQuarantiner::~CQuarantiner() {
  if (--impl_->copies == 0) delete impl_;
}

// Copies share the implementation, so this changes the code for all of them, from their next
// request on.
void CQuarantiner::SetApplication(VexlorScan_app_t_ application) { impl_->application = application; }

VexlorScan_app_t_ CQuarantiner::Application() const {
  return static_cast<VexlorScan_app_t_>(impl_->application.load());
}

void CQuarantiner::QuarantineFile(const std::u16string& name, const std::u16string& path,
                                  const std::u16string& description, const std::string& additional) {
  auto engine = OpenQuarantineEngine();
  // The path names the file to store, while the name travels only inside the additional data. The
  // description is sent twice: as the request's own argument and as the second part of that data.
  Handle(engine->PutFile(impl_->application, path, QuarantineObject::File, description,
                         Join(name, description, additional)),
         *engine);
}

void CQuarantiner::QuarantineFile(const std::string& name, const std::string& path, const std::string& description,
                                  const std::string& additional) {
  // Widen makes one UTF-16 unit of each byte, so multi-byte text such as UTF-8 is not decoded. The
  // additional data passes through unchanged.
  QuarantineFile(Widen(name), Widen(path), Widen(description), additional);
}

void CQuarantiner::QuarantineBuffer(const std::u16string& name, const void* data, size_t size,
                                    const std::u16string& description, const std::string& additional) {
  auto engine = OpenQuarantineEngine();
  Handle(engine->PutBuffer(impl_->application, data, size, QuarantineObject::Buffer, description,
                           Join(name, description, additional)),
         *engine);
}

void CQuarantiner::QuarantineBuffer(const std::string& name, const void* data, size_t size,
                                    const std::string& description, const std::string& additional) {
  QuarantineBuffer(Widen(name), data, size, Widen(description), additional);
}

void CQuarantiner::QuarantineFileAsMail(const std::string& path, const std::u16string& description) {
  auto engine = OpenQuarantineEngine();
  // Mail requests have no name to keep, so the additional data is empty and the description goes
  // only as the request's argument.
  Handle(engine->PutFile(impl_->application, Widen(path), QuarantineObject::Mail, description, std::string()),
         *engine);
}

void CQuarantiner::QuarantineBufferAsMail(const void* data, size_t size, const std::u16string& description) {
  auto engine = OpenQuarantineEngine();
  Handle(engine->PutBuffer(impl_->application, data, size, QuarantineObject::Mail, description, std::string()),
         *engine);
}

void CQuarantiner::GetQuarantinedList(QuarantinedList& list) {
  Listing& listing = TheListing();
  std::lock_guard<std::mutex> one_at_a_time(listing.lock);
  auto engine = OpenQuarantineEngine();
  // Read once, so the whole listing is filtered by one code even if another thread calls
  // SetApplication meanwhile.
  const uint32_t application = impl_->application;
  listing.table.clear();
  Handle(engine->Enumerate(std::u16string(), 0,
                           [&](const QuarantineEntry& entry) {
                             // The engine is not told the application; entries of other codes are
                             // dropped here. An id delivered twice keeps its later entry.
                             if (entry.Application == application) listing.table[entry.Id] = ListedItem(entry);
                           }),
         *engine);
  // Reached only when Handle did not throw, and still under the lock, so no other listing can
  // clear the table during the copy.
  list = listing.table;
}

void CQuarantiner::GetQuarantined(const std::string& id, const std::u16string& path) {
  auto engine = OpenQuarantineEngine();
  Handle(engine->Restore(id, path), *engine);
}

void CQuarantiner::DeleteItem(const std::string& id) {
  auto engine = OpenQuarantineEngine();
  Handle(engine->Delete(id), *engine);
}

void CQuarantiner::DeleteAll() {
  auto engine = OpenQuarantineEngine();
  // The application code is not part of this request, so SetApplication has no influence on it.
  Handle(engine->DeleteAll(std::u16string(), 0), *engine);
}

// ---------------------------------------------------------------------------
// Texts.

void CQuarantiner::PrepareAdditionalData(std::string& data, const std::string& part) {
  // The separator depends on what is already there: an empty part added to "a" leaves a trailing
  // 0x01 and is kept, but one added to empty data leaves no trace.
  if (!data.empty()) data += '\x01';
  data += part;
}

void CQuarantiner::PrepareAdditionalData(std::string& data, const std::u16string& part) {
  PrepareAdditionalData(data, Narrow(part));
}

void CQuarantiner::PrepareAdditionalData(std::string& data, const std::list<std::string>& parts) {
  for (auto& p : parts) PrepareAdditionalData(data, p);
}

std::u16string CQuarantiner::StoredName(const std::u16string& name) {
  static const std::u16string kCut = u"\\/:*?\"<>|";
  size_t at = name.find_last_of(kCut);
  std::u16string s = at == std::u16string::npos ? name : name.substr(at + 1);
  // Dots are dropped after the cut, so dir\..a.txt becomes "a.txt", while "dir\" and "..." both
  // end up empty and get the substitute name.
  size_t dots = s.find_first_not_of(u'.');
  s = dots == std::u16string::npos ? std::u16string() : s.substr(dots);
  if (s.empty()) s = u"No Filename";
  return s;
}

std::string CQuarantiner::Narrow(const std::u16string& text) {
  const auto& ct = std::use_facet<std::ctype<wchar_t>>(std::locale::classic());
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out += ct.narrow(static_cast<wchar_t>(c), '?');
  return out;
}

std::u16string CQuarantiner::Widen(const std::string& text) {
  const auto& ct = std::use_facet<std::ctype<wchar_t>>(std::locale::classic());
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where widen yields WEOF, the cast through unsigned char turns byte 0xE9 into U+00E9; a
    // signed char cast directly would give 0xFFE9.
    wchar_t w = ct.widen(c);
    // A byte that the classic locale does not know keeps its value.
    out += w == static_cast<wchar_t>(WEOF) ? static_cast<char16_t>(static_cast<unsigned char>(c))
                                           : static_cast<char16_t>(w);
  }
  return out;
}

namespace {
class CQuarantinerInstance : public CQuarantiner {};
}  // namespace

}  // namespace QVN

// The caller does not own the object and must not delete it. A caller that needs an application
// code of its own should construct a CQuarantiner, since a copy of this one would share its code.
extern "C" QVN::CQuarantiner* GetQuarantiner() { return &tvk::singleton<QVN::CQuarantinerInstance>::instance(); }
