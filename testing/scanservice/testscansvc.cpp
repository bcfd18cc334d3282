// vxltestscansvc: a scripted scanning service for the filters' tests. A COM local
// server registered as a component of this product under the scanning service's
// class id, answering IVXLComponent and IVXLScanService. It answers from the
// script ROOT/var/testscansvc.script and appends one line per request to
// ROOT/var/testscansvc.log.
//
// Script: one rule a line, the first that fits a request answers it:
//   KIND [match=TEXT] [hr=0x...] [sleep=MS] [executed=N] [filter=R,A] [spam=R,A]
//        [virus=R,A] [subject=TEXT] [name=TEXT] [changed=TEXT] [rate=TEXT]
//        [reason=TEXT] [version=TEXT] [omit=N] [action=N]
// KIND: message (data type 2), part (data type 1) or *; url for CheckURL alone (match
// then looks at the URL, action is its answer, 2 without a rule). match: the data
// contains TEXT. hr: the call fails with it. omit: the updated record lacks property N.
// Texts take %XX escapes (%20 for a blank). Without a fitting rule a message is
// clean (executed 6, results 0, actions 2, rate "0", version "test") and so is a
// part (executed 10). Lines beginning with "#" are comments.
//
// Log lines: "buff" or "file", then type=, source=, destination=, protocol=,
// checks=, recipients=, and subject=, attachment=, flag6= (messages) or name=,
// filesize= (parts), then size= (bytes scanned) and, for files, path= and exists=.
// CheckURL: "url", then url= (the bytes, %XX-escaped below 0x21, above 0x7E and for %),
// unicode=, client=, server= and rule=.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "com/servicemodule.h"
#include "records/data_info.h"
#include "scanservice/scan_service.h"
#include "win/runtime_root.h"
#include "win/utf8.h"

namespace {

// Held through the open, write and close in Log, so lines of requests served at the same time
// can't mix.
std::mutex g_log_mu;

// Opens and closes the file for each line, so a reader sees a line as soon as its request has
// written it. If the file can't be opened the line is dropped and the request is still answered.
void Log(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_log_mu);
  // Done on each call because fopen with "a" creates a missing file but not a missing folder.
  vxl::MakeDirs(vxl::RootPath("var"));
  if (FILE* f = std::fopen(vxl::RootPath("var/testscansvc.log").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Turns "%" and the two hex digits after it into one byte: "a%20b" gives "a b". A "%" with fewer
// than two characters behind it is copied as it stands, so "50%" stays "50%". A literal percent
// sign before other text is written "%25". The two characters must be hex, as stoi throws when it
// finds no digit.
std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One parsed script line, or the default answer when no line fits. The initial values are that
// default, so a line needs to name only what differs from a clean result.
struct Rule {
  std::string kind;
  std::string match;
  HRESULT hr = S_OK;
  int sleep_ms = 0;
  // -1 means not given, which keeps it apart from a scripted 0; Proceed then picks the mask by
  // data type.
  int executed = -1;
  // Index 0 is the result and index 1 the action, so "virus=1,3" sets virus[0] to 1 and virus[1]
  // to 3.
  int filter[2] = {0, 2}, spam[2] = {0, 2}, virus[2] = {0, 2};
  // An empty subject or name means that the request's own value is kept.
  std::string subject, name, changed, rate = "0", reason, version = "test";
  int omit = -1;
  unsigned action = 2;
};

// Splits "7,2" into 7 and 2. Without a comma it returns false and leaves out alone, so the rule
// keeps its default pair.
bool Pair(const std::string& v, int out[2]) {
  size_t c = v.find(',');
  if (c == std::string::npos) return false;
  out[0] = std::stoi(v.substr(0, c));
  out[1] = std::stoi(v.substr(c + 1));
  return true;
}

// The data type that stands for a URL check in Find.
constexpr int kUrlCheck = -100;

// The first rule that fits, or the default one.
Rule Find(int type, const std::string& data) {
  // Opened anew for each request, so an edited script counts from the next request on, without a
  // restart. If it is missing, the loop doesn't run and the default rule answers.
  std::ifstream in(vxl::RootPath("var/testscansvc.script"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Words end at white space, which is why a blank inside a text must be escaped.
    std::istringstream words(line);
    // Made afresh for each line, so nothing parsed from a line that didn't match carries over to
    // the next.
    Rule r;
    words >> r.kind;
    // A URL check fits "url" alone, not "*". Type 2 fits "message" or "*", type 1 "part" or "*",
    // and another type, such as Proceed's -1 for a record without one, fits "*" only.
    if (type == kUrlCheck ? r.kind != "url"
                          : !(r.kind == "*" || (r.kind == "message" && type == 2) || (r.kind == "part" && type == 1)))
      continue;
    for (std::string w; words >> w;) {
      // The first "=" splits the word, so "reason=a=b" gives the value "a=b".
      const size_t eq = w.find('=');
      if (eq == std::string::npos) continue;
      // Decoded after the split, so escaped blanks or equals signs in a value can't disturb the
      // parsing.
      const std::string k = w.substr(0, eq), v = Decode(w.substr(eq + 1));
      // A key not in this chain is ignored. The hr value goes through stoul because failure codes
      // such as 0x80004005 are too large for stoi; base 16 accepts the "0x" in front.
      if (k == "match") r.match = v;
      else if (k == "hr") r.hr = static_cast<HRESULT>(std::stoul(v, nullptr, 16));
      else if (k == "sleep") r.sleep_ms = std::stoi(v);
      else if (k == "executed") r.executed = std::stoi(v);
      else if (k == "filter") Pair(v, r.filter);
      else if (k == "spam") Pair(v, r.spam);
      else if (k == "virus") Pair(v, r.virus);
      else if (k == "subject") r.subject = v;
      else if (k == "name") r.name = v;
      else if (k == "changed") r.changed = v;
      else if (k == "rate") r.rate = v;
      else if (k == "reason") r.reason = v;
      else if (k == "version") r.version = v;
      else if (k == "omit") r.omit = std::stoi(v);
      else if (k == "action") r.action = static_cast<unsigned>(std::stoul(v));
    }
    // Tested once the whole line is read, because match= may stand anywhere in it. The search is
    // by bytes and respects case; an empty match fits any data.
    if (!r.match.empty() && data.find(r.match) == std::string::npos) continue;
    return r;
  }
  // The kind shows up in the log as rule=default, which tells a test that no script line was used.
  Rule r;
  r.kind = "default";
  return r;
}

std::string Narrow(const std::u16string& s) { return vxl::ToUtf8(s); }

// Takes the length in bytes, not in characters: these BSTRs carry raw data that may have an odd
// length or hold zero bytes. Null gives an empty string.
std::string Bytes(BSTR b) { return b ? std::string(reinterpret_cast<const char*>(b), SysStringByteLen(b)) : std::string(); }

// The counterpart of Bytes, keeping odd lengths and zero bytes. Empty input gives an empty BSTR,
// not null; the receiver of the BSTR frees it.
BSTR MakeBytes(const std::string& s) { return SysAllocStringByteLen(s.data(), static_cast<UINT>(s.size())); }

// Keeps no state of its own between calls: what requests share is the script, the log and the
// log's mutex. The two ProceedDataIn methods only differ in how they get the bytes and then meet
// in Proceed; CheckURL has its own path. Both paths take their rule from Find.
class TestScanService : public vxl::com::DualImpl<IVXLComponent>, public vxl::com::DualImpl<IVXLScanService> {
 public:
  // Both bases bring their own IUnknown and IDispatch, so the cast must name one. IUnknown has to
  // give the same pointer each time, since COM compares it to tell whether two interfaces belong
  // to one object. IDispatch leads to the scanning interface, so callers by name reach the
  // scanning methods.
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == vxl::com::IidOf<IVXLComponent>()) return static_cast<IVXLComponent*>(this);
    if (riid == IID_IDispatch || riid == vxl::com::IidOf<IVXLScanService>()) return static_cast<IVXLScanService*>(this);
    return nullptr;
  }
  STDMETHODIMP Initialize() override {
    Log("initialize");
    return S_OK;
  }
  STDMETHODIMP ShutDown() override {
    Log("shutdown");
    return S_OK;
  }
  // Treats url as bytes, while client and server are read as UTF-16 text. The third argument is
  // neither used nor logged.
  STDMETHODIMP CheckURL(BSTR url, VARIANT_BOOL unicode, BSTR, BSTR client, BSTR server, UINT* action) override {
    const std::string u = Bytes(url);
    std::string shown;
    // The unsigned type matters: as a signed char, a byte such as 0xE9 would be negative and print
    // as more than two hex digits. Here it becomes "%E9", and "%" itself "%25", so the logged form
    // can be turned back into the exact bytes.
    for (unsigned char ch : u) {
      if (ch < 0x21 || ch > 0x7E || ch == '%') {
        // Room for "%", two digits and the closing zero.
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02X", ch);
        shown += esc;
      } else {
        shown += static_cast<char>(ch);
      }
    }
    // Null shows as "-", which keeps it apart from an empty string.
    auto text = [](BSTR b) { return b ? Narrow(std::u16string(b, SysStringLen(b))) : std::string("-"); };
    const Rule r = Find(kUrlCheck, u);
    // Written before the delay and the scripted failure, so slow and failing calls are logged too.
    Log("url url=" + shown + " unicode=" + std::to_string(unicode ? 1 : 0) + " client=" + text(client) +
        " server=" + text(server) + " rule=" + r.kind);
    if (r.sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.sleep_ms));
    // A failing call leaves *action untouched.
    if (FAILED(r.hr)) return r.hr;
    if (action) *action = r.action;
    return S_OK;
  }
  STDMETHODIMP ProceedDataInBuff(BSTR data, BSTR* changed, BSTR scan, BSTR detail, UINT* executed, BSTR* result,
                                 BSTR* updated) override {
    return Proceed("buff", Bytes(data), std::string(), changed, scan, detail, executed, result, updated);
  }
  // Loads the whole file, then goes on as for a buffer. A file that can't be opened isn't an error
  // here: its data is empty, so the log shows size=0 and a rule with a match text doesn't fit.
  STDMETHODIMP ProceedDataInFile(BSTR file, BSTR* changed, BSTR scan, BSTR detail, UINT* executed, BSTR* result,
                                 BSTR* updated) override {
    const std::string path = Narrow(vxl::com::BstrToString(file));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Proceed("file", data, path, changed, scan, detail, executed, result, updated);
  }
  // This and the three methods after it are there because the interface declares them; they leave
  // their arguments alone.
  STDMETHODIMP CreateProceededObjectFromBuff(BSTR, BSTR, BSTR, IVXLProceededObject**) override { return E_NOTIMPL; }
  STDMETHODIMP CreateProceededObjectFromFile(BSTR, BSTR, BSTR, IVXLProceededObject**) override { return E_NOTIMPL; }
  STDMETHODIMP ProceedObjectSync(IVXLProceededObject*, IVXLProceedAsyncClient*, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP ProceedObjectAsync(IVXLProceededObject*, IVXLProceedAsyncClient*, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }

 private:
  // Reads both records, logs the request, then fills the four out parameters. These must not be
  // null and are written on success only. The BSTRs put into them are allocated here and belong to
  // the caller afterwards.
  HRESULT Proceed(const char* how, const std::string& data, const std::string& path, BSTR* changed, BSTR scanB,
                  BSTR detailB, UINT* executed, BSTR* result, BSTR* updated) {
    VXLCORE::ScanDataInfo scan;
    VXLCORE::DetailDataInfo detail;
    std::ostringstream line;
    line << how;
    // A record that can't be read is logged and answered with E_INVALIDARG, so the exception
    // doesn't cross the COM boundary.
    try {
      VXLCORE::LoadDataInfoFromBSTR(scanB, scan);
      VXLCORE::LoadDataInfoFromBSTR(detailB, detail);
    } catch (const std::exception& e) {
      Log(line.str() + " bad records: " + e.what());
      return E_INVALIDARG;
    }
    // Gives "-" for an absent property, so the log tells it from an empty one. The switch is
    // needed because GetValue takes the property as a template argument, which a run-time p can't
    // be.
    auto text = [](const VXLCORE::ScanDataInfo& r, VXLCORE::ScanDataProps p) -> std::string {
      if (!r.IsPresent(p)) return "-";
      switch (p) {
        case VXLCORE::sdpDataSource: return Narrow(r.GetValue<VXLCORE::sdpDataSource>());
        case VXLCORE::sdpDataDestination: return Narrow(r.GetValue<VXLCORE::sdpDataDestination>());
        case VXLCORE::sdpTransProtocolName: return Narrow(r.GetValue<VXLCORE::sdpTransProtocolName>());
        default: return "?";
      }
    };
    // Without a data type the request counts as -1 and is logged in the form used for parts.
    const int type = scan.IsPresent(VXLCORE::sdpDataType) ? static_cast<int>(scan.GetValue<VXLCORE::sdpDataType>()) : -1;
    line << " type=" << type << " source=" << text(scan, VXLCORE::sdpDataSource)
         << " destination=" << text(scan, VXLCORE::sdpDataDestination)
         << " protocol=" << text(scan, VXLCORE::sdpTransProtocolName) << " checks="
         << (scan.IsPresent(VXLCORE::sdpDataScanningType) ? static_cast<int>(scan.GetValue<VXLCORE::sdpDataScanningType>()) : -1)
         << " recipients="
         << (detail.IsPresent(VXLCORE::ddpNumberOfRecipients) ? std::to_string(detail.GetValue<VXLCORE::ddpNumberOfRecipients>()) : "-");
    if (type == 2) {
      line << " subject=" << (detail.IsPresent(VXLCORE::ddpMessageSubject) ? Narrow(detail.GetValue<VXLCORE::ddpMessageSubject>()) : "-")
           << " attachment=" << (detail.IsPresent(VXLCORE::ddpHasAttachment) ? std::to_string(detail.GetValue<VXLCORE::ddpHasAttachment>()) : "-")
           << " flag6=" << (detail.IsPresent(VXLCORE::ddpUrlIsUnicode) ? std::to_string(detail.GetValue<VXLCORE::ddpUrlIsUnicode>()) : "-");
    } else {
      line << " name=" << (detail.IsPresent(VXLCORE::ddpFileName) ? Narrow(detail.GetValue<VXLCORE::ddpFileName>()) : "-")
           << " filesize=" << (detail.IsPresent(VXLCORE::ddpFileSize) ? std::to_string(detail.GetValue<VXLCORE::ddpFileSize>()) : "-");
    }
    line << " size=" << data.size();
    if (!path.empty()) line << " path=" << path << " exists=" << (::access(path.c_str(), F_OK) == 0 ? 1 : 0);
    // An absent scanning type is 0 here although the log shows -1: -1 has all bits set and would
    // pass the test for a remembered finding.
    const int checks =
        scan.IsPresent(VXLCORE::sdpDataScanningType) ? static_cast<int>(scan.GetValue<VXLCORE::sdpDataScanningType>()) : 0;
    // Decided before Find is asked, so the script can neither delay, fail nor change this answer.
    if (checks & VXLCORE::dstRememberedFinding) {
      // A finding handed back to be acted on again, as the service does: nothing scanned,
      // the block recorded.
      const std::u16string finding = scan.IsPresent(VXLCORE::sdpRememberedFinding)
                                         ? scan.GetValue<VXLCORE::sdpRememberedFinding>()
                                         : std::u16string();
      line << " finding=" << Narrow(finding) << " rule=remembered";
      Log(line.str());
      // Only the pair that matches the requested check is set. The executed mask repeats the
      // requested checks, or is 0 if the finding is absent or empty.
      VXLCORE::ProceedResultInfo res;
      if (checks & VXLCORE::dstAntivirus) {
        res.SetValue<VXLCORE::prpVirusResult>(QVN::Infected);
        res.SetValue<VXLCORE::prpVirusAction>(QVN::Block);
      } else {
        res.SetValue<VXLCORE::prpFilterResult>(QVN::Filtered);
        res.SetValue<VXLCORE::prpFilterAction>(QVN::Block);
      }
      *executed = finding.empty() ? 0 : static_cast<UINT>(checks);
      *result = VXLCORE::SaveDataInfoToBSTR(res);
      *updated = VXLCORE::SaveDataInfoToBSTR(VXLCORE::UpdatedDataInfo());
      *changed = MakeBytes(std::string());
      return S_OK;
    }
    // Type and data alone choose the rule; source, recipients and the other logged properties play
    // no part.
    const Rule r = Find(type, data);
    line << " rule=" << r.kind;
    Log(line.str());
    if (r.sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.sleep_ms));
    if (FAILED(r.hr)) return r.hr;
    // A scripted 0 is kept, as only a negative value means not given. The defaults are sums of
    // bits: 6 is 2 + 4 and 10 is 2 + 8. The finding below depends on bit 8 for a virus and bit 2
    // for the filter.
    const int mask = r.executed >= 0 ? r.executed : (type == 2 ? 6 : 10);
    VXLCORE::ProceedResultInfo res;
    // The script's numbers are cast without a range check, here and in the five lines after, so
    // they reach the record as written.
    res.SetValue<VXLCORE::prpFilterResult>(static_cast<QVN::ScanResult>(r.filter[0]));
    res.SetValue<VXLCORE::prpFilterAction>(static_cast<QVN::ScanAction>(r.filter[1]));
    res.SetValue<VXLCORE::prpSpamResult>(static_cast<QVN::ScanResult>(r.spam[0]));
    res.SetValue<VXLCORE::prpSpamAction>(static_cast<QVN::ScanAction>(r.spam[1]));
    res.SetValue<VXLCORE::prpVirusResult>(static_cast<QVN::ScanResult>(r.virus[0]));
    res.SetValue<VXLCORE::prpVirusAction>(static_cast<QVN::ScanAction>(r.virus[1]));
    // Gets a finding only for a part. With virus=3,1 and the default mask 10, bit 8 is set and the
    // finding is "8;3;1;0;Test-Virus". With no virus result and filter=7,2 it is "2;2;0;0;". The
    // virus goes first if both apply.
    VXLCORE::UpdatedDataInfo upd;
    const std::u16string oldSubject =
        detail.IsPresent(VXLCORE::ddpMessageSubject) ? detail.GetValue<VXLCORE::ddpMessageSubject>() : u"";
    const std::u16string oldName = detail.IsPresent(VXLCORE::ddpFileName) ? detail.GetValue<VXLCORE::ddpFileName>() : u"";
    // Since an empty name means keep, a script can't blank the name; it can only drop the property
    // with omit=0. The subject works the same way with omit=1.
    upd.SetValue<VXLCORE::udpFileName>(r.name.empty() ? oldName : vxl::FromUtf8(r.name));
    upd.SetValue<VXLCORE::udpMessageSubject>(r.subject.empty() ? oldSubject : vxl::FromUtf8(r.subject));
    upd.SetValue<VXLCORE::udpSpamScore>(vxl::FromUtf8(r.rate));
    upd.SetValue<VXLCORE::udpSpamDetails>(vxl::FromUtf8(r.reason));
    upd.SetValue<VXLCORE::udpSpamVersion>(vxl::FromUtf8(r.version));
    // A file's finding, written as the service writes it.
    if (type == 1 && (mask & 8) && r.virus[0] != 0)
      upd.SetValue<VXLCORE::udpFinding>(u"8;" + vxl::FromUtf8(std::to_string(r.virus[0])) + u";1;0;" +
                                        u"Test-Virus");
    else if (type == 1 && (mask & 2) && r.filter[0] == 7)
      upd.SetValue<VXLCORE::udpFinding>(u"2;2;0;0;");
    // Comes after the values are set, so omit wins over a subject= or name= in the same rule. The
    // default -1 and numbers without a case remove nothing.
    switch (r.omit) {
      case 0: upd.RemoveValue<VXLCORE::udpFileName>(); break;
      case 1: upd.RemoveValue<VXLCORE::udpMessageSubject>(); break;
      case 4: upd.RemoveValue<VXLCORE::udpSpamScore>(); break;
      case 5: upd.RemoveValue<VXLCORE::udpSpamDetails>(); break;
      case 6: upd.RemoveValue<VXLCORE::udpSpamVersion>(); break;
      default: break;
    }
    *executed = static_cast<UINT>(mask);
    *result = VXLCORE::SaveDataInfoToBSTR(res);
    *updated = VXLCORE::SaveDataInfoToBSTR(upd);
    *changed = MakeBytes(r.changed);
    return S_OK;
  }
};

// On failure *out isn't written.
HRESULT CreateFactory(IUnknown** out) {
  auto* f = vxl::com::ClassFactory<TestScanService>::Create();
  if (!f) return E_OUTOFMEMORY;
  *out = f;
  return S_OK;
}

// Describes the one class served here. CreateFactory is stored as a function pointer for the
// module to call.
vxl::com::ServiceModuleConfig Config() {
  vxl::com::ServiceModuleConfig c;
  c.service_name = u"Vexlor Test Scanning Service";
  c.app_id = APPID_VXLScanService;
  c.app_name = u"VXLScanService";
  c.description = u"Scripted scanning service of the tests";
  // One minute.
  c.idle_shutdown_ms = 60000;
  vxl::com::ServerClassEntry e;
  e.registration.clsid = CLSID_VXLScanService;
  e.registration.description = u"VXLScanService Class";
  e.registration.prog_id = u"VXLScanService.VXLScanService.1";
  e.registration.version_independent_prog_id = u"VXLScanService.VXLScanService";
  e.registration.type_lib = vxl::com::GuidToWString(LIBID_VXLScanServiceLib);
  e.registration.component = true;
  e.create_factory = &CreateFactory;
  c.classes.push_back(e);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so the module is built on entry to main and destroyed at program exit, not when main's
  // frame ends.
  static vxl::com::ServiceModule module(Config());
  return module.WinMain(argc, argv);
}
