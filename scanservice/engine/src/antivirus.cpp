/*
 * Has the engine scan a buffer or a file for viruses and folds its 32 result bits into one verdict
 * with a readable reason. Buffers up to 1 MiB are passed in the call; larger ones go through a
 * temporary file and ScanFile. After a successful call Fill reads the outcome from the same engine
 * client, so that client must be held until Fill is done. Fill sets type, verdict and details in
 * that order and then lets the check for prohibited types tighten a Clean or Curable verdict.
 * Scans share the engine parameters under a lock that SetScanOptions takes exclusively.
 */
#include "engine/antivirus.h"

#include <boost/thread/locks.hpp>
#include <cstring>
#include <exception>

#include "engine/engine_manager.h"
#include "engine/temp_files.h"
#include "engine/text.h"

namespace QVN {
namespace {

constexpr uint64_t kInMemoryLimit = 1048576;  // 1 MiB: larger buffers go through a file

char16_t LowerChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
  // Covers the accented Latin-1 capitals, for example 0xC9 to 0xE9. 0xD7 is the multiplication
  // sign and has no small form; letters beyond Latin-1 stay as they are.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  return c;
}

std::u16string Lower(std::u16string s) {
  for (auto& c : s) c = LowerChar(c);
  return s;
}

struct Message {
  uint32_t bit;
  const char16_t* text;
};

}  // namespace

// ---------------------------------------------------------------------------
// Results.

CVirusScanResult::CVirusScanResult() : impl_(new CVirusScanResultImpl) {}
CVirusScanResult::~CVirusScanResult() { delete impl_; }

std::u16string CVirusScanResult::GetDetails() const { return impl_->details; }

void CVirusScanResult::SetDetails(const std::u16string& text) {
  // Type 3 is what MapVirusType makes of engine type 4. The prefix depends on it, so virus_type
  // must be set before the details are.
  impl_->details = impl_->virus_type == 3 ? u"Probably " + text : text;
}

CVirusScanBuffer::CVirusScanBuffer(const uint8_t* data, uint64_t size, std::vector<uint8_t>* changed)
    : impl_(new CVirusScanBufferImpl) {
  impl_->data = data;
  impl_->size = size;
  impl_->changed = changed;
}

CVirusScanBuffer::~CVirusScanBuffer() { delete impl_; }

const std::map<int32_t, std::string>& ScanFlagNamesTable() {
  // The keys are signed, so 0x80000000 sorts first and its name leads in DescribeScanFlags. Some
  // rows combine several bits, such as 0x7.
  static const std::map<int32_t, std::string> names = {
      {static_cast<int32_t>(0x80000000u), "SR_ENGINE_CRASHED"},
      {0x00000000, "SR_NOT_INFECTED"},
      {0x00000001, "SR_KNOWN_VIRUS"},
      {0x00000002, "SR_VIRUS_MODIFICATION"},
      {0x00000004, "SR_UNKNOWN_VIRUS"},
      {0x00000007, "SR_INFECTED_MASK"},
      {0x00000008, "SR_FILE_IS_CURED"},
      {0x00000010, "SR_CAN_NOT_BE_CURED"},
      {0x00000020, "SR_FILE_READ_ERR"},
      {0x00000040, "SR_FILE_WRITE_ERR"},
      {0x00000080, "SR_FILE_PACKED_ERR"},
      {0x00000100, "SR_FILE_PASSWORD"},
      {0x00000200, "SR_FILE_DELETED"},
      {0x00000400, "SR_FILE_QUARANTINED"},
      {0x00000800, "SR_FILE_IGNORED"},
      {0x00001000, "SR_FILE_IS_ARCHIVE"},
      {0x00002000, "SR_FILE_CRC_ERROR"},
      {0x00004000, "SR_HEADER_CRC_ERROR"},
      {0x00008000, "SR_FILE_QUARANTINE_ERR"},
      {0x00010000, "SR_ARC_NO_MEMORY"},
      {0x00020000, "SR_ARC_INCOMPLETE"},
      {0x00040000, "SR_ARC_PACKED_ERR"},
      {0x00080000, "SR_FILE_IS_MAIL"},
      {0x00100000, "SR_FILE_IS_CONTAINER"},
      {0x00180000, "SR_FOUND_IN_CLEAN_DB"},
      {0x00200000, "SR_FILE_DELETE_ERR"},
      {0x00400000, "SR_FILE_CURE_ERR"},
      {0x00800000, "SR_FILE_DIRECTORY"},
      {0x00800020, "SR_FILE_NOTFOUND"},
      {0x01000000, "SR_FILE_LOCKED"},
      {0x02000000, "SR_ARCHIVE_OBJ_RESTRICTION"},
      {0x04000000, "SR_ARCHIVE_TOO_LONG"},
      {0x08000000, "SR_IN_PROGRESS"},
      {0x10000000, "SR_NOT_READY"},
      {0x20000000, "SR_ARCHIVE_TOO_DEEP"},
      {0x40000000, "SR_TIMED_OUT"},
  };
  return names;
}

bool ContainsProhibitedType(const std::u16string& list, const std::u16string& types) {
  // Each name in the list must end in ";", since text after the last one is not looked at. Both
  // arguments must already be in the same case, because the comparison is exact.
  for (size_t semi = list.find(u';'); semi != std::u16string::npos; semi = list.find(u';', semi + 1)) {
    size_t dot = list.rfind(u'.', semi);
    // Extensions shorter than two characters are passed over: "a.c;" has a distance of 2 from dot
    // to semicolon, "a.js;" has 3. For a name without a dot the search can reach back into an
    // earlier name; the piece then contains a ";" and equals no entry.
    if (dot == std::u16string::npos || semi - dot < 3) continue;
    const std::u16string ext = list.substr(dot + 1, semi - dot - 1);
    size_t start = 0;
    // Walks the ";"-separated types, the last of which needs no ";". Whole entries are compared,
    // so "doc" does not match "docx". Empty entries do no harm, as the extension has at least two
    // characters.
    for (;;) {
      size_t end = types.find(u';', start);
      std::u16string entry = types.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
      if (entry == ext) return true;
      if (end == std::u16string::npos) break;
      start = end + 1;
    }
  }
  return false;
}

EngineScanParams DefaultEngineScanParams() {
  // The empty braces zero the action bytes, the pad and the tail, which the copy below does not
  // touch. The flags in fields[8] start as 0x81F, which includes heuristic (0x1), archives (0x2)
  // and containers (0x800).
  EngineScanParams p{};
  const int32_t f[12] = {0, 0, 1000, 16, 0, 1000, 0x80000, 1024, 0x81F, 2, 0, 0};
  std::memcpy(p.fields, f, sizeof f);
  return p;
}

// ---------------------------------------------------------------------------
// The manager.

CAntiVirusManagerImpl::CAntiVirusManagerImpl() : names_(ScanFlagNamesTable()), params_(DefaultEngineScanParams()) {}

void CAntiVirusManagerImpl::SetProhibitedTypes(const std::u16string& types) { prohibited_ = Lower(types); }

void CAntiVirusManagerImpl::SetScanOptions(const EngineScanParams& params, bool archives, bool heuristic,
                                           bool containers, bool encrypted_bad, bool incomplete_bad, bool packed_bad,
                                           bool restricted_bad, bool deep_bad, bool big_bad) {
  // Scans hold this lock shared across their engine calls, retry included, so the parameters
  // cannot change under a running call.
  boost::unique_lock<boost::shared_mutex> lk(options_lock_);
  params_ = params;
  int32_t& f = params_.fields[8];
  f |= 0x10;
  params_.actions[1] = 0;  // offset 49
  // The three switches override whatever the passed parameters carried in these bits: 0x81F with
  // archives off becomes 0x81D.
  f = archives ? (f | 0x2) : (f & ~0x2);
  f = heuristic ? (f | 0x1) : (f & ~0x1);
  f = containers ? (f | 0x800) : (f & ~0x800);
  encrypted_bad_ = encrypted_bad;
  incomplete_bad_ = incomplete_bad;
  packed_bad_ = packed_bad;
  restricted_bad_ = restricted_bad;
  deep_bad_ = deep_bad;
  big_bad_ = big_bad;
}

ScanResult CAntiVirusManagerImpl::FoldScanFlags(uint32_t bits, std::u16string& message) const {
  return FoldScanFlags(bits, message, nullptr);
}

ScanResult CAntiVirusManagerImpl::FoldScanFlags(uint32_t bits, std::u16string& message, bool* unchecked) const {
  if (unchecked) *unchecked = false;
  const int32_t s = static_cast<int32_t>(bits);
  // -1 has every bit set, so it must be recognised before any single bit is tested; otherwise it
  // would pass for a known virus with a write error.
  if (s == -1) {
    message = u"Impossible to check: fatal error";
    return BadObject;
  }
  // A known virus together with a write error (0x41) is answered with CurableByDeletion. This has
  // to come before the table below, where 0x40 alone makes the object a BadObject.
  if ((bits & 0x40) && (bits & 0x1)) return CurableByDeletion;
  if (bits == 0x80000000u) {
    message = u"Impossible to check: engine crashed";
    return BadObject;
  }
  // -2 is 0xFFFFFFFE. Its lowest bit is clear, so it gets past the test for 0x40 with 0x1, but the
  // table below would take it for a read error.
  if (s == -2) {
    message = u"Impossible to check: no engines loaded";
    return BadObject;
  }
  static const Message bad[] = {{0x20, u"Checking interrupted: file read error"},
                                {0x40, u"Checking interrupted: file write error"},
                                {0x80, u"Checking interrupted: file packed error"},
                                {0x2000, u"Checking interrupted: file CRC error"},
                                {0x4000, u"Checking interrupted: header CRC error"},
                                {0x10000, u"Impossible to check: not enough memory to check archive"}};
  // The first matching row supplies the message, and these errors outrank a detection: 0x21, a
  // known virus with a read error, is a BadObject.
  for (const Message& m : bad) {
    if (bits & m.bit) {
      message = m.text;
      return BadObject;
    }
  }
  // Tested before the infection bits, since a cured object can still carry them: 0x9 is Curable,
  // not Infected.
  if (bits & 0x8) return Curable;
  if (bits & (0x1 | 0x2 | 0x4 | 0x200 | 0x400 | 0x800)) {
    // An unknown virus outranks the other bits of this group: 0x5 is Suspicious, 0x201 is
    // CurableByDeletion and 0x1 alone is Infected. A detection also wins over a time-out, which is
    // tested only afterwards.
    if (bits & 0x4) return Suspicious;
    if ((bits & 0x200) && (bits & 0x1)) return CurableByDeletion;
    return Infected;
  }
  if (bits & 0x40000000) {
    message = u"Checking interrupted: time to check exceeded";
    return BadObject;
  }
  if (bits & 0x10000000) {
    message = u"Impossible to check: engine is not ready";
    return BadObject;
  }
  // A scan the engine stopped at its nesting or size limit did not look at all of the
  // object: it is never clean. Its treat-as-bad switch decides what it is: on, a bad
  // object (the action for infected objects); off, an object that could not be checked
  // (taken out with its reason, not quarantined). The archive flaws below are clean
  // while their switches are off.
  struct Limit {
    uint32_t bit;
    bool bad;
    bool limit;
    const char16_t* text;
  } limits[] = {{0x20000, incomplete_bad_, false, u"Impossible to check: incomplete archive"},
                {0x40000, packed_bad_, false, u"Checking interrupted: packed archive error"},
                {0x2000000, restricted_bad_, false, u"Checking interrupted: archive object restriction"},
                {0x20000000, deep_bad_, true, u"Checking interrupted: too deep archive or message"},
                {0x4000000, big_bad_, true, u"Checking interrupted: too big archive file"},
                {0x100, encrypted_bad_, false, u"Impossible to check: encrypted archive"}};
  for (const Limit& l : limits) {
    if (!(bits & l.bit)) continue;
    if (!l.limit && !l.bad) {
      // A flaw taken as clean does not hide a limit the same scan stopped at.
      bool limited = false;
      // With both switches off, 0x20000 alone is Clean with its message. Together with 0x20000000
      // the flaw is skipped and the loop goes on to the depth limit, which gives BadObject with
      // unchecked set.
      for (const Limit& m : limits) limited = limited || (m.limit && (bits & m.bit));
      if (!limited) {
        message = l.text;
        return Clean;
      }
      continue;
    }
    message = l.text;
    if (l.bad) return BadObject;
    // Both cases return BadObject; this flag alone tells the caller that the limit's switch was
    // off.
    if (unchecked) *unchecked = true;
    return BadObject;
  }
  return Clean;
}

std::string CAntiVirusManagerImpl::DescribeScanFlags(uint32_t bits) const {
  const int32_t s = static_cast<int32_t>(bits);
  if (s == -2) return "SR_NO_LOADED_ENGINES";
  if (s == -1) return "SR_FATAL_ERROR";
  if (s == 0) return "SR_NOT_INFECTED";
  std::string out;
  for (auto& row : names_) {
    // A row is named as soon as it shares one bit with the result, so 0x1 gives "SR_KNOWN_VIRUS |
    // SR_INFECTED_MASK". The zero row cannot match here, which is why 0 is answered above.
    if ((static_cast<uint32_t>(row.first) & bits) == 0) continue;
    if (!out.empty()) out += " | ";
    out += row.second;
  }
  return out;
}

VirusType CAntiVirusManagerImpl::MapVirusType(int32_t engine_type) {
  switch (engine_type) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    case 5: return 4;
    case 6: return 5;
    case 7: return 6;
    case 8: return 7;
    case 9: return 8;
    // Type 3 and numbers outside the list end up as 0.
    default: return 0;
  }
}

void CAntiVirusManagerImpl::Fill(CScanEngineManager& engine, CVirusScanResult& result) {
  const uint32_t bits = engine.GetScanResult();
  const int32_t type = engine.GetVirusType();
  result->virus_type = MapVirusType(type);
  std::u16string text;
  bool unchecked = false;
  result->verdict = FoldScanFlags(bits, text, &unchecked);
  result->unchecked = unchecked;
  result->flag_names = DescribeScanFlags(bits);
  result->engine_bits = bits;
  if (bits != 0) {
    // A BadObject keeps the reason found by FoldScanFlags; for the other verdicts the engine's
    // virus information replaces it. With no bits set the details are not touched.
    if (result->verdict != BadObject) text = engine.get_virus_info();
    result.SetDetails(text);
  }
  // The object list is passed as a function, so it is fetched only when the verdict and the
  // settings call for the check, and inside the try block that handles a failure.
  CheckProhibitedTypes([&engine] { return engine.GetObjects(); }, result);
}

void CAntiVirusManagerImpl::CheckProhibitedTypes(const std::function<std::u16string()>& objects,
                                                 CVirusScanResult& result) {
  // Other verdicts are already at least as serious, and the prohibited-type text would overwrite
  // their details.
  if (result->verdict != Clean && result->verdict != Curable) return;
  if (prohibited_.empty()) return;
  std::u16string why;
  try {
    if (ContainsProhibitedType(Lower(objects()), prohibited_)) {
      result->verdict = Suspicious;
      result.SetDetails(u"The container holds files of prohibited types!");
    }
    return;
  } catch (const std::exception& e) {
    why = vexlor::FromSystemNarrow(e.what());
  } catch (...) {
    why = u"Unknown error";
  }
  // A check that failed has not shown the container free of prohibited types: the
  // object could not be checked.
  result->error = u"CAntiVirusManager::CheckProhibitedTypes: the check of the types inside failed: " + why;
  result->verdict = BadObject;
  result.SetDetails(kProhibitedCheckFailed);
}

namespace {

// A client from the pool that is bound: rebound once when its last call failed.
bool Usable(CScanEngineManager& engine) {
  if (!engine.HasClient()) return false;
  // One reconnect is tried; the status is then read again, because it alone decides whether the
  // scan may start.
  if (engine.client()->scan().status() != RPC_S_OK) engine.Reconnect();
  return engine.client()->scan().status() == RPC_S_OK;
}

}  // namespace

bool CAntiVirusManagerImpl::ScanBuffer(CVirusScanBuffer& buffer, CVirusScanResult& result) {
  CVirusScanBufferImpl& b = buffer.impl();
  if (b.size == 0) return true;
  // Exactly 1 MiB still goes in memory. Past this line the size fits in 32 bits, which the casts
  // below rely on.
  if (b.size > kInMemoryLimit) return ScanLargeBuffer(buffer, result);
  CScanEngineManager engine;
  if (!Usable(engine)) return false;
  uint8_t* changed = nullptr;
  uint32_t changed_length = 0;
  int32_t r;
  {
    boost::shared_lock<boost::shared_mutex> lk(options_lock_);
    uint32_t out32 = 0;
    r = engine.client()->scan().scan_buffer(&params_, b.data, static_cast<uint32_t>(b.size), &changed,
                                            &changed_length, &out32, nullptr);
    // A failed scan is made once more after the engine was waited for and started; an
    // engine that answered nothing in time is restarted first (no second try when it cannot
    // be: it would wait as long again).
    if (r != 0 && (!engine.client()->scan().no_answer() || engine.RestartIfHung())) {
      vexlor::rpc_free(changed);
      changed = nullptr;
      engine.WaitForSE(5);
      engine.StartService();
      engine.client()->ClearScanState();
      r = engine.client()->scan().scan_buffer(&params_, b.data, static_cast<uint32_t>(b.size), &changed,
                                              &changed_length, &out32, nullptr);
    }
  }
  if (r != 0) {
    vexlor::rpc_free(changed);
    return false;
  }
  // The engine's changed bytes are copied into the caller's vector before they are released.
  // Without changes the vector stays as it was, and a caller that passed no vector does not get
  // them.
  if (changed_length && b.changed) b.changed->assign(changed, changed + changed_length);
  vexlor::rpc_free(changed);
  Fill(engine, result);
  return true;
}

bool CAntiVirusManagerImpl::ScanFile(const std::u16string& path, CVirusScanResult& result) {
  CScanEngineManager engine;
  if (!Usable(engine)) return false;
  int32_t r;
  {
    boost::shared_lock<boost::shared_mutex> lk(options_lock_);
    r = engine.client()->scan().scan_file(&params_, path.c_str(), nullptr, nullptr, true, nullptr);
    // Same retry rule as in ScanBuffer, but there is no output buffer to release.
    if (r != 0 && (!engine.client()->scan().no_answer() || engine.RestartIfHung())) {
      engine.WaitForSE(5);
      engine.StartService();
      engine.client()->ClearScanState();
      r = engine.client()->scan().scan_file(&params_, path.c_str(), nullptr, nullptr, true, nullptr);
    }
  }
  if (r != 0) return false;
  Fill(engine, result);
  return true;
}

bool CAntiVirusManagerImpl::ScanFile(const std::string& path, CVirusScanResult& result) {
  return ScanFile(vexlor::PathFromNarrow(path), result);
}

bool CAntiVirusManagerImpl::ScanLargeBuffer(CVirusScanBuffer& buffer, CVirusScanResult& result) {
  CVirusScanBufferImpl& b = buffer.impl();
  if (b.size == 0) return true;
  vexlor::DualText folder = vexlor::GetTempScanFolder();
  vexlor::DualText name = vexlor::MakeTempScanFileName(folder);
  // The file goes whatever happens; an error of its removal is reported when
  // nothing else is on its way.
  struct Guard {
    std::u16string path;
    bool armed = true;
    // Runs armed only when an exception leaves the function. It must swallow removal errors, as an
    // exception out of a destructor would end the process.
    ~Guard() {
      if (!armed) return;
      try {
        vexlor::RemoveScanFile(path);
      } catch (...) {
      }
    }
  } guard{name.wide()};
  const std::string narrow = vexlor::PathToNarrow(name.wide());
  bool ok;
  ok = vexlor::WriteWholeFileByNarrowName(narrow, b.data, static_cast<size_t>(b.size));
  if (ok) ok = ScanFile(narrow, result);
  if (ok && result->verdict == Curable) {
    // The cured file takes the place of the data; a cured file that cannot be
    // read back, or came back empty, fails the check.
    std::vector<uint8_t> cured;
    // The engine cures the file in place, so the new content is read from the same path. This has
    // to happen before the removal below.
    if (!vexlor::ReadWholeFile(vexlor::PathFromNarrow(narrow), &cured) || cured.empty())
      ok = false;
    else if (b.changed)
      b.changed->swap(cured);
  }
  // Disarmed first, so that the file is removed once and an error of that removal reaches the
  // caller instead of being swallowed.
  guard.armed = false;
  vexlor::RemoveScanFile(name.wide());
  return ok;
}

CAntiVirusManager::CAntiVirusManager() : impl_(new CAntiVirusManagerImpl) {}
CAntiVirusManager::~CAntiVirusManager() { delete impl_; }

}  // namespace QVN
