// A directory accessor for the profile resolver's tests, registered under
// the directory accessor's class id. It answers from the table in
// <root>/var/accessor.script, one answer a line, fields separated by tabs:
//   guid  KEY  HRESULT  GUIDTEXT        GetObjectGUID(KEY)
//   dn    GUID HRESULT  DN              GetAttrByGUID(GUID, "distinguishedName")
//   group KEY  DN  HRESULT  ANSWER      IsObjectInGroup(KEY, DN), ANSWER a 16-bit number
// (HRESULT in hexadecimal). A question the table lacks answers E_FAIL. Every
// question is appended to <root>/var/accessor.calls.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "profiles/ad_accessor.h"
#include "shell/component_shell.h"
#include "win/runtime_root.h"

namespace {

// Held only while a line is appended in Note; reading the script takes no lock.
std::mutex g_mu;

// Reads the whole script again for each question, so a test can change the answers between two
// calls. A missing file gives no rows, and then each scripted question ends in E_FAIL.
std::vector<std::vector<std::string>> Script() {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(vxl::RootPath("var/accessor.script"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    // A tab at the end of a line adds no empty field: "dn", a GUID, "0" and a final tab give three
    // fields, so the row fails the size check in GetAttrByGUID and is passed over.
    std::stringstream s(line);
    std::string f;
    while (std::getline(s, f, '\t')) fields.push_back(f);
    // Blank lines are dropped here. The readers below still test the size of a row before they
    // index into it.
    if (!fields.empty()) rows.push_back(fields);
  }
  return rows;
}

// The stream is closed on return, so the line is in the file before the caller gets its answer.
// The directory is made first because ofstream creates files but no directories.
void Note(const std::string& call) {
  std::lock_guard<std::mutex> lk(g_mu);
  vxl::MakeDirs(vxl::RootPath("var"));
  std::ofstream out(vxl::RootPath("var/accessor.calls"), std::ios::app);
  out << call << "\n";
}

// "80004005" becomes E_FAIL with its sign bit set. Text that does not start with a hexadecimal
// number parses as 0, which is S_OK.
HRESULT Hr(const std::string& s) { return static_cast<HRESULT>(std::strtoul(s.c_str(), nullptr, 16)); }

class CScriptedImpl {
 public:
  HRESULT Initialize() { return S_OK; }
  void ShutDown() {}
};

class CScriptedAccessor : public vxlshell::CComponentObject<IVXLADAccessor, CScriptedImpl> {
 public:
  STDMETHODIMP GetGroupList(BSTR* out) override { return E_NOTIMPL; }
  // The attribute is noted but not compared, so a row answers for whichever attribute is asked.
  // The first matching row wins.
  STDMETHODIMP GetAttrByGUID(BSTR guid, BSTR attribute, VARIANT* value) override {
    const std::string g = vxlshell::Utf8FromWide(vxlshell::WideFromBstr(guid));
    Note("dn\t" + g + "\t" + vxlshell::Utf8FromWide(vxlshell::WideFromBstr(attribute)));
    for (auto& r : Script()) {
      if (r.size() >= 4 && r[0] == "dn" && r[1] == g) {
        const HRESULT hr = Hr(r[2]);
        // Only an exact S_OK fills the value; with another success code, such as 1 (S_FALSE), the
        // caller's VARIANT stays as it was.
        if (hr == S_OK && value) {
          value->vt = VT_BSTR;
          value->bstrVal = vxl::com::BstrFromString(vxlshell::WideFromUtf8(r[3]));
        }
        return hr;
      }
    }
    return E_FAIL;
  }
  STDMETHODIMP GetObjectGUID(BSTR key, BSTR* result) override {
    const std::string k = vxlshell::Utf8FromWide(vxlshell::WideFromBstr(key));
    Note("guid\t" + k);
    for (auto& r : Script()) {
      if (r.size() >= 3 && r[0] == "guid" && r[1] == k) {
        const HRESULT hr = Hr(r[2]);
        if (hr == S_OK && result && r.size() >= 4) *result = vxl::com::BstrFromString(vxlshell::WideFromUtf8(r[3]));
        return hr;
      }
    }
    return E_FAIL;
  }
  STDMETHODIMP IsObjectInGroup(BSTR key, BSTR dn, VARIANT_BOOL* answer) override {
    const std::string k = vxlshell::Utf8FromWide(vxlshell::WideFromBstr(key));
    const std::string d = vxlshell::Utf8FromWide(vxlshell::WideFromBstr(dn));
    Note("group\t" + k + "\t" + d);
    for (auto& r : Script()) {
      if (r.size() >= 5 && r[0] == "group" && r[1] == k && r[2] == d) {
        // Written whatever the row's HRESULT is, and not reduced to true or false: "-1" gives
        // VARIANT_TRUE, "1" stays 1.
        if (answer) *answer = static_cast<VARIANT_BOOL>(std::atoi(r[4].c_str()));
        return Hr(r[3]);
      }
    }
    return E_FAIL;
  }
  // The methods answered with E_NOTIMPL leave no line in the calls file.
  STDMETHODIMP SimpleResolveObject(BSTR, BSTR, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CheckLogin(BSTR, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP IsGCAccessible(VARIANT_BOOL*) override { return E_NOTIMPL; }
};

const vxlshell::ComponentClass& AccessorClass() {
  static const vxlshell::ComponentClass c{CLSID_VXLADAccessor, GUID_NULL, u"scriptedaccessor",
                                          u"Scripted directory accessor", u"", u"", GUID_NULL};
  return c;
}

}  // namespace

VXL_COMPONENT_MODULE(CScriptedAccessor, AccessorClass)
